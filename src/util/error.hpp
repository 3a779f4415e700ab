// Room src/util, the ground floor: errors, logging, UTF-8 checks. It includes no other room.
//
// Failures travel as values: Result<T> holds either the value or an Error, a message with an
// optional chain of causes. Broken invariants are not errors: they call fatal().
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostrafel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error from the operating system: its description followed by " (os error N)".
  static Error os(int code);
  // The same, for the current errno.
  static Error last_os();

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // 0 unless this error came from the operating system.
  int os_code() const { return os_code_; }

  // A new error whose cause is this one, e.g. Error(...).context("reading manifest").
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The message, then each cause on its own line as "Caused by:" lists them; what main prints
  // after "Error: ".
  std::string display_chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int os_code_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Logs the message at error level and aborts. For broken invariants only.
[[noreturn]] void fatal(std::string_view message);

}  // namespace ostrafel
