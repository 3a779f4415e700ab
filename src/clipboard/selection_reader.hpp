// Inside the clipboard room: reads the CLIPBOARD selection over a connection of its own to the X
// server, so that an owner that never answers, stalls or dies costs a bounded wait and never the
// window library's queue.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/clipboard.hpp"

namespace ostrafel::clipboard {

class SelectionReader {
 public:
  // None when the server cannot be reached.
  static std::unique_ptr<SelectionReader> connect(const char* display_name, ReadLimits limits);
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  // The window that holds CLIPBOARD, 0 when none does; none when the connection failed.
  std::optional<std::uint32_t> owner();
  // The owner's text as UTF-8 (as UTF8_STRING when it offers that, else STRING converted), up to
  // its first NUL; none when it offers neither, does not answer in time, or goes away.
  std::optional<std::string> read(std::uint32_t owner);
  // False once the server connection has failed; the reader is then of no further use.
  bool usable() const;

 private:
  struct Connection;
  explicit SelectionReader(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> c_;
};

}  // namespace ostrafel::clipboard
