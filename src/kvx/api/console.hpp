// The console functions of the host API: standard output for ConPrintf, ConPrintTable and Exit,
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

// Writes under the lock. Text that standard output refuses (a closed pipe, a full disk, no
// standard output at all) is dropped without an error, and the next write tries again.
void write_stdout(std::string_view text);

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
