// Console output of the Lua application: standard output, written and flushed at once.
#pragma once
#include <string>
#include <string_view>

#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

// Writes the text to standard output and flushes it; a failed write is dropped. While an
// OutputCapture lives, the text goes to the capture instead.
void write_stdout(std::string_view text);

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
  std::string text_;
  OutputCapture* previous_;
};

// ConPrintf(format, ...): the global string.format of the arguments, and a line end.
lua::Ret<> ConPrintf(lua::Context& cx, std::string_view format, lua::Rest args);

}  // namespace ostrafel::kvx::api
