/*
 * Builds Error values. OS errors get the strerror_r text plus their code, and context wraps an
 * error as the cause of a new outer error, copying it from an lvalue or moving it from an rvalue.
 * display_chain walks that chain of causes into one text, and fatal logs, flushes and aborts.
 */
#include "util/error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/log.hpp"

namespace ostrafel {

Error Error::os(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  Error e(std::string(text) + " (os error " + std::to_string(code) + ")");
  e.os_code_ = code;
  return e;
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string outer) const& {
  Error e(std::move(outer));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::context(std::string outer) && {
  Error e(std::move(outer));
  e.cause_ = std::make_shared<const Error>(std::move(*this));
  return e;
}

std::string Error::display_chain() const {
  std::string out = message_;
  if (cause_) {
    out += "\n\nCaused by:";
    // Follows each error's own cause(), so a chain of any depth prints one indented line per
    // cause, with the innermost last.
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause()) {
      out += "\n    ";
      out += c->message();
    }
  }
  return out;
}

void fatal(std::string_view message) {
  log::write(log::Level::Error, "ostrafel", message);
  // Flushed first, because std::abort runs no destructors or exit handlers that would write out
  // buffered records.
  log::flush();
  std::abort();
}

}  // namespace ostrafel
