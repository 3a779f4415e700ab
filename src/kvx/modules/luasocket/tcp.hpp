// The socket module's core, free of Lua: an IPv4 TCP server that accepts with a polling time
// limit, and the accepted connections with their line reader. luasocket.cpp is its Lua face.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kvx/modules/luasocket/posix_socket.hpp"
#include "util/error.hpp"

namespace ostrafel::net {

inline constexpr const char* kNotBound = "socket is not bound";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kClosed = "closed";
// A peer that never sends a line feed must not grow the line without bound.
inline constexpr std::size_t kMaxLine = 1 << 20;
inline constexpr const char* kLineTooLong = "line longer than 1048576 bytes";

// Seconds as a time limit: no value for "no limit" (negative values, +inf and anything from
// 2^64 seconds on), the nearest nanosecond otherwise (ties to even). NaN is refused.
Result<std::optional<Duration>> timeout_from_seconds(double seconds);

// Lines out of a byte source through an 8192-byte buffer. A line that is not complete yet stays
// here for the next call, so a timeout between two pieces of a line loses nothing.
class LineReader {
 public:
  using Source = std::function<Result<std::size_t>(std::span<std::byte>)>;
  static constexpr std::size_t kCapacity = 8192;

  LineReader() : buffer_(std::make_unique<std::array<std::byte, kCapacity>>()) {}

  // The next line without its line feed and one carriage return before it, as lossy UTF-8.
  // Fails with "timeout" when the source would block, "closed" when its data ended before
  // anything of a line came, kLineTooLong, or the source's own error.
  Result<std::string> next_line(const Source& read);

  std::size_t buffered() const { return filled_ - position_; }

 private:
  std::unique_ptr<std::array<std::byte, kCapacity>> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  std::string pending_;
  bool discarding_ = false;  // the rest of an overlong line is dropped up to its line feed
};

class TcpClient {
 public:
  explicit TcpClient(Socket s) : stream_(std::move(s)) {}

  // Negative: no limits. Zero (or below half a nanosecond): "cannot set a 0 duration timeout".
  Result<void> set_timeout(double seconds);
  void close() { stream_.shutdown(); }
  Result<std::string> receive_line();
  // All of data, or the failure; bytes written before a failure stay written, and then the
  // message ends with " after N of M bytes".
  Result<std::size_t> send(std::string_view data);

 private:
  TcpStream stream_;
  LineReader reader_;
};

class TcpServer {
 public:
  // The first IPv4 address of host; the earlier listener is replaced only once the new one
  // listens.
  Result<void> bind(std::string_view host, std::uint16_t port);
  Result<void> require_bound() const;
  void close() { listener_.reset(); }
  Result<std::pair<std::string, std::uint16_t>> local_name() const;
  Result<void> set_timeout(double seconds);
  const std::optional<Duration>& timeout() const { return timeout_; }
  // Polls every 20 ms (waking early for a connection) until one comes or the time limit passes;
  // on a sub-script's thread also until the sub-script is aborted (kSubScriptAborted).
  Result<TcpClient> accept();

 private:
  std::optional<TcpListener> listener_;
  std::optional<Duration> timeout_;
};

}  // namespace ostrafel::net
