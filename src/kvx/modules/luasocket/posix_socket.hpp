// The Linux socket calls behind the socket module: IPv4 name resolution, a listening socket and
// an accepted stream. Descriptors are close-on-exec; failures carry the system's own text.
#pragma once
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace ostrafel::net {

// A time limit as whole seconds and nanoseconds; wider than std::chrono::nanoseconds, which
// ends after 292 years.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000
  bool zero() const { return seconds == 0 && nanos == 0; }
  bool operator==(const Duration&) const = default;
};

// An owned socket descriptor.
using Socket = UniqueFd;

// The first IPv4 address for host, with port: a dotted IPv4 literal as it is, an IPv6 literal
// as no IPv4 address at all, anything else through getaddrinfo. Nothing is treated as the
// wildcard unless it is written 0.0.0.0. Empty when the answer holds no IPv4 address.
Result<std::optional<sockaddr_in>> resolve_ipv4(std::string_view host, std::uint16_t port);

std::string address_text(const sockaddr_in& address);

// A bound IPv4 stream socket listening with a backlog of 128.
class TcpListener {
 public:
  // No socket option is set: without address reuse, a port whose connections linger in
  // TIME_WAIT cannot be bound again until they have gone.
  static Result<TcpListener> bind(const sockaddr_in& address);
  Result<sockaddr_in> local_address() const;
  Result<void> set_nonblocking();

  enum class AcceptStatus { accepted, would_block, interrupted };
  // The accepted socket is non-blocking and close-on-exec.
  Result<AcceptStatus> accept(Socket& out);
  // Waits until a connection may be pending or the time has passed (or a signal came).
  void wait_readable(std::chrono::milliseconds limit) const;

 private:
  explicit TcpListener(Socket s) : socket_(std::move(s)) {}
  Socket socket_;
};

// A connected stream.
class TcpStream {
 public:
  explicit TcpStream(Socket s) : socket_(std::move(s)) {}
  // One receive, retried on EINTR; 0 when the peer's data has ended.
  Result<std::size_t> receive(std::span<std::byte> out);
  // One send without SIGPIPE, retried on EINTR.
  Result<std::size_t> send(std::span<const std::byte> data);
  // No value: no limit. A zero duration is refused by the caller, never passed here.
  Result<void> set_read_timeout(std::optional<Duration> limit);
  Result<void> set_write_timeout(std::optional<Duration> limit);
  // Both directions; failures are ignored.
  void shutdown();
  int fd() const { return socket_.get(); }

 private:
  Socket socket_;
};

// True for the errors a non-blocking or time-limited read reports when nothing came in time.
bool is_would_block(const Error& e);

}  // namespace ostrafel::net
