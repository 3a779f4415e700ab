// Console output of the Lua application: standard output for ConPrintf, ConPrintTable and Exit,
// and the two console functions that do nothing here (ConExecute, ConClear).
#pragma once
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

// The C stream stdout, which Lua's io.write and print use too, so the two never reorder. The lock
// keeps whole lines and tables together against other threads; the thread holding it may take it
// again (a __tostring that prints while its table is being written).
class StdoutLock {
 public:
  StdoutLock() { flockfile(stdout); }
  ~StdoutLock() { funlockfile(stdout); }
  StdoutLock(const StdoutLock&) = delete;
  StdoutLock& operator=(const StdoutLock&) = delete;
};

// Writes the text to standard output under the lock. The C stream buffers it as it buffers
// io.write (by line on a terminal); the event loop flushes it at every turn, so a burst of lines
// costs one write and still leaves at once. Text that standard output refuses (a closed pipe, a
// full disk, no standard output at all) is dropped without an error, and the next write tries
// again. While an OutputCapture lives, the text goes to the capture
// instead.
void write_stdout(std::string_view text);
// The text and a line end, in one piece under the lock.
void write_stdout_line(std::string_view text);

// For tests: collects everything write_stdout writes while it lives (main thread only).
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  const std::string& text() const { return text_; }
  // The text so far, which is then forgotten.
  std::string take();

 private:
  friend void write_stdout(std::string_view text);
  friend void write_stdout_line(std::string_view text);
  std::string text_;
  OutputCapture* previous_;
};

// ConPrintf(format, ...): the global string.format of the arguments, and a line end. While that is
// the library's own function, the common conversions are formatted here into the same bytes;
// everything else calls it.
lua::Ret<> ConPrintf(lua::Context& cx, std::string_view format, lua::Rest args);

// How ConPrintTable writes a number: an integral value in the signed 64-bit range as an integer,
// any other the shortest decimal that reads back the same, never with an exponent; "inf",
// "-inf", "NaN".
std::string number_text(double value);

// ConPrintTable(t, second): the table's entries in pairs order, one per line. Nested tables are
// written as blocks only when `second` is given and false; a table already being written further
// up, or one more than 64 levels deep, is then written in its text form instead.
lua::Ret<> ConPrintTable(lua::Context& cx, lua::Table table, std::optional<bool> second);
lua::Ret<> ConExecute(std::string_view command);
lua::Ret<> ConClear();

}  // namespace ostrafel::kvx::api
