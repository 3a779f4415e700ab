/*
 * Implements the socket module's TCP logic on top of posix_socket. timeout_from_seconds turns a
 * Lua number into an optional Duration. TcpClient applies it as socket timeouts, while TcpServer
 * keeps it for its accept loop. TcpClient reads through a LineReader whose buffer and partial line
 * survive failed calls, and it writes with a loop that reports how far it got. TcpServer::accept
 * polls a non-blocking listener until a connection, the deadline or a sub-script abort.
 */
#include "kvx/modules/luasocket/tcp.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "kvx/modules/sub_script_abort.hpp"
#include "util/utf8.hpp"

namespace ostrafel::net {

Result<std::optional<Duration>> timeout_from_seconds(double seconds) {
  if (std::isnan(seconds)) return fail("timeout is not a number");
  if (seconds < 0) return std::optional<Duration>();
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (seconds >= kLimit) return std::optional<Duration>();
  double whole = std::floor(seconds);
  // Examples: 1.5 gives {1, 500000000}. 0.9999999999 rounds to 1e9 nanoseconds and carries to {1,
  // 0}. -0.0 is not below zero and gives a zero Duration.
  double nanos = std::nearbyint((seconds - whole) * 1e9);  // the default mode: ties to even
  Duration d{static_cast<std::uint64_t>(whole), 0};
  if (nanos >= 1e9) {
    if (d.seconds == UINT64_MAX) return std::optional<Duration>();
    ++d.seconds;
  } else {
    d.nanos = static_cast<std::uint32_t>(nanos);
  }
  return std::optional<Duration>(d);
}

Result<std::string> LineReader::next_line(const Source& read) {
  // The whole line has come: pending_ holds it without its line feed.
  auto finish = [this]() -> Result<std::string> {
    // One carriage return is removed before the length check, so exactly kMaxLine bytes followed
    // by CR LF still pass.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (pending_.size() > kMaxLine) {
      pending_.clear();
      return fail(kLineTooLong);
    }
    std::string line = utf8_lossy(pending_);
    pending_.clear();
    return line;
  };
  for (;;) {
    if (position_ == filled_) {
      auto n = read(std::span(*buffer_));
      if (!n) {
        if (is_would_block(n.error())) return fail(kTimeout);
        return fail(n.error());
      }
      // End of data returns an unterminated tail as a last line; the call after that reads 0 again
      // and gets "closed".
      if (*n == 0) {
        discarding_ = false;
        if (pending_.empty()) return fail(kClosed);
        return finish();
      }
      position_ = 0;
      filled_ = *n;
    }
    const auto* begin = reinterpret_cast<const char*>(buffer_->data()) + position_;
    const std::size_t available = filled_ - position_;
    const void* lf = std::memchr(begin, '\n', available);
    const std::size_t take =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1 : available;
    position_ += take;
    // While discarding, every byte up to and including the next line feed is skipped, across calls
    // and reads alike.
    if (discarding_) {
      if (lf) discarding_ = false;
      continue;
    }
    pending_.append(begin, lf ? take - 1 : take);
    if (lf) return finish();
    // Past the cap even if a carriage return still goes: drop it all up to the next line feed.
    if (pending_.size() > kMaxLine + 1) {
      pending_.clear();
      discarding_ = true;
      return fail(kLineTooLong);
    }
  }
}

// ---- TcpClient

Result<void> TcpClient::set_timeout(double seconds) {
  auto limit = timeout_from_seconds(seconds);
  if (!limit) return fail(limit.error());
  // The check runs after conversion, so 1e-10 fails as well; a negative value clears both limits.
  // The read limit is set first, and if that fails the write limit is left as it was.
  if (*limit && (*limit)->zero()) return fail("cannot set a 0 duration timeout");
  if (auto r = stream_.set_read_timeout(*limit); !r) return r;
  return stream_.set_write_timeout(*limit);
}

Result<std::string> TcpClient::receive_line() {
  return reader_.next_line([this](std::span<std::byte> b) { return stream_.receive(b); });
}

Result<std::size_t> TcpClient::send(std::string_view data) {
  auto bytes = std::as_bytes(std::span(data.data(), data.size()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = stream_.send(bytes.subspan(done));
    // A zero-byte send counts as a failure, so the loop cannot spin. Example: 10000 bytes with
    // 6000 sent before EAGAIN fail with "... after 6000 of 10000 bytes".
    if (!n || *n == 0) {
      Error why = n ? Error("failed to write whole buffer") : n.error();
      if (done == 0) return fail(std::move(why));
      // The connection never waits, so a send larger than the free buffer stops part way: the
      // count lets the caller send the rest rather than the start again.
      return fail(why.message() + " after " + std::to_string(done) + " of " +
                  std::to_string(bytes.size()) + " bytes");
    }
    done += *n;
  }
  return data.size();
}

// ---- TcpServer

Result<void> TcpServer::bind(std::string_view host, std::uint16_t port) {
  auto address = resolve_ipv4(host, port);
  if (!address) return fail(address.error());
  if (!*address) return fail("no IPv4 address found");
  auto listener = TcpListener::bind(**address);
  if (!listener) return fail(listener.error());
  // Binding the same port again while the old listener is open fails with the system's error, and
  // the old listener stays.
  listener_.reset();
  listener_.emplace(std::move(*listener));
  return {};
}

Result<void> TcpServer::require_bound() const {
  if (!listener_) return fail(kNotBound);
  return {};
}

Result<std::pair<std::string, std::uint16_t>> TcpServer::local_name() const {
  if (!listener_) return fail(kNotBound);
  auto address = listener_->local_address();
  if (!address) return fail(address.error());
  return std::pair(address_text(*address), ntohs(address->sin_port));
}

Result<void> TcpServer::set_timeout(double seconds) {
  auto limit = timeout_from_seconds(seconds);
  if (!limit) return fail(limit.error());
  // Unlike the client, zero is kept: accept then tries once and fails with "timeout" if nothing is
  // pending.
  timeout_ = *limit;
  return {};
}

Result<TcpClient> TcpServer::accept() {
  using Clock = std::chrono::steady_clock;
  if (!listener_) return fail(kNotBound);
  if (auto r = listener_->set_nonblocking(); !r) return fail(r.error());

  std::optional<Clock::time_point> deadline;
  if (timeout_) {
    // A limit the clock cannot hold is no limit.
    const auto now = Clock::now();
    const auto headroom =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    // A seconds count at or past what the clock has left becomes no deadline, rather than
    // overflowing the time point.
    if (timeout_->seconds < static_cast<std::uint64_t>(headroom.count())) {
      deadline =
          now + std::chrono::seconds(timeout_->seconds) + std::chrono::nanoseconds(timeout_->nanos);
    }
  }
  constexpr auto kInterval = std::chrono::milliseconds(20);
  for (;;) {
    Socket accepted;
    auto status = listener_->accept(accepted);
    if (!status) return fail(status.error());
    switch (*status) {
      case TcpListener::AcceptStatus::accepted: return TcpClient(std::move(accepted));
      case TcpListener::AcceptStatus::interrupted: continue;
      case TcpListener::AcceptStatus::would_block: break;
    }
    // In a sub-script the count hook cannot run while this waits, so the wait looks itself.
    if (kvx::this_thread_aborted()) return fail(std::string(kvx::kSubScriptAborted));
    auto wait = kInterval;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) return fail(kTimeout);
      // Rounding up keeps a short remainder from becoming a 0 ms poll: with 300 µs left, the wait
      // is 1 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      wait = std::min(wait, left);
    }
    listener_->wait_readable(wait);
  }
}

}  // namespace ostrafel::net
