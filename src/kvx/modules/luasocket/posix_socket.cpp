/*
 * Wraps the Linux socket calls behind the TCP server. resolve_ipv4 turns a host into an IPv4
 * address, and TcpListener::bind makes a listening socket. Its accept hands each connection out as
 * a non-blocking Socket for TcpStream to read and write. Failures are taken through Error::last_os
 * straight after the failing call, while errno still holds the cause. accept sorts would-block and
 * interrupt results into statuses instead of errors.
 */
#include "kvx/modules/luasocket/posix_socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace ostrafel::net {

Result<std::optional<sockaddr_in>> resolve_ipv4(std::string_view host, std::uint16_t port) {
  // c_str would end the name at the first zero byte, so "a\0b" would quietly be looked up as "a".
  if (host.find('\0') != std::string_view::npos) {
    return fail("host name contains a zero byte");
  }
  std::string name(host);
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (::inet_pton(AF_INET, name.c_str(), &out.sin_addr) == 1) return out;
  in6_addr v6;
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return std::nullopt;

  addrinfo hints{};
  // The family is left open, so the answer may mix IPv4 and IPv6 entries; the loop takes the first
  // IPv4 one.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM leaves the real cause in errno; other codes get their own text from gai_strerror.
    if (rc == EAI_SYSTEM) return fail(Error::last_os());
    return fail(std::string("failed to look up address information: ") + ::gai_strerror(rc));
  }
  std::optional<sockaddr_in> found;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(&out, a->ai_addr, sizeof out);
      // No service was asked of getaddrinfo, so the port is written back in by hand.
      out.sin_port = htons(port);
      found = out;
      break;
    }
  }
  ::freeaddrinfo(list);
  return found;
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

Result<TcpListener> TcpListener::bind(const sockaddr_in& address) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return fail(Error::last_os());
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(Error::last_os());
  }
  if (::listen(s.get(), 128) != 0) return fail(Error::last_os());
  return TcpListener(std::move(s));
}

// After binding port 0, this reports the port the system picked.
Result<sockaddr_in> TcpListener::local_address() const {
  sockaddr_in out{};
  socklen_t length = sizeof out;
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&out), &length) != 0) {
    return fail(Error::last_os());
  }
  return out;
}

Result<void> TcpListener::set_nonblocking() {
  int on = 1;
  if (::ioctl(socket_.get(), FIONBIO, &on) != 0) return fail(Error::last_os());
  return {};
}

Result<TcpListener::AcceptStatus> TcpListener::accept(Socket& out) {
  // SOCK_NONBLOCK makes the accepted socket non-blocking by itself. The listener's own FIONBIO
  // mode is what makes accept4 return EAGAIN instead of waiting.
  int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    out = Socket(fd);
    return AcceptStatus::accepted;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptStatus::would_block;
  if (errno == EINTR) return AcceptStatus::interrupted;
  return fail(Error::last_os());
}

void TcpListener::wait_readable(std::chrono::milliseconds limit) const {
  // The poll result is not examined: an event, the time running out and EINTR all just return to
  // the caller's loop.
  pollfd p{socket_.get(), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(limit.count()));
}

Result<std::size_t> TcpStream::receive(std::span<std::byte> out) {
  for (;;) {
    ssize_t n = ::recv(socket_.get(), out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

Result<std::size_t> TcpStream::send(std::span<const std::byte> data) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

namespace {

Result<void> set_timeout(int fd, int option, std::optional<Duration> limit) {
  timeval tv{};
  if (limit) {
    constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
    tv.tv_sec = static_cast<time_t>(std::min(limit->seconds, kMaxSeconds));
    // Nanoseconds are cut down to microseconds. Duration{3, 1999} becomes 3 s and 1 µs, and {0,
    // 500} becomes 0, which the next line raises to 1 µs.
    tv.tv_usec = static_cast<suseconds_t>(limit->nanos / 1000);
    // A zero timeval means no limit at all: a limit below one microsecond becomes one.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

Result<void> TcpStream::set_read_timeout(std::optional<Duration> limit) {
  return set_timeout(socket_.get(), SO_RCVTIMEO, limit);
}

Result<void> TcpStream::set_write_timeout(std::optional<Duration> limit) {
  return set_timeout(socket_.get(), SO_SNDTIMEO, limit);
}

void TcpStream::shutdown() { ::shutdown(socket_.get(), SHUT_RDWR); }

bool is_would_block(const Error& e) {
  int c = e.os_code();
  return c == EAGAIN || c == EWOULDBLOCK || c == ETIMEDOUT;
}

}  // namespace ostrafel::net
