// The installer's HTTP client over libcurl: GET only, HTTPS only, redirects followed, proxies
// from the usual environment variables (as libcurl reads them), certificates and host names
// always verified. A request returns once the final response's headers are in; its body is then
// pulled in pieces, so a large download is never held in memory.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace ostrafel::installer {

inline constexpr std::string_view kResponseTooLarge = "HTTP response too large";

struct HttpSettings {
  // Connecting must finish, and a started transfer must move, within this time.
  std::chrono::seconds timeout{60};
  // PEM text of certificate authorities trusted besides the system's.
  std::optional<std::string> extra_ca_pem;
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The value of the final response's header (name compared without case), surrounding blanks
  // removed.
  std::optional<std::string> header(std::string_view name) const;
  // The announced Content-Length, if any.
  std::optional<std::uint64_t> content_length() const;
  // Up to buffer.size() bytes of the body; 0 at its end. A failure is the transport's error.
  Result<std::size_t> read(std::span<char> buffer);
  // The whole remaining body, failing with kResponseTooLarge past `limit` bytes.
  Result<std::string> read_all(std::size_t limit);

  struct Transfer;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// What a response's body holds. Every request asks for the resource's own bytes (Accept-Encoding
// identity). Decoded: a Content-Encoding the server puts on all the same is taken off when
// libcurl can (gzip, deflate), and any other fails the read. AsSent: the bytes as they come,
// whatever their label.
enum class Body { Decoded, AsSent };

class HttpClient {
 public:
  static Result<HttpClient> create(HttpSettings settings);
  // Sending failures (bad address, name resolution, connection, TLS, timeouts) are errors; any
  // status is a response.
  Result<HttpResponse> get(const std::string& url, Body body = Body::Decoded) const;

 private:
  explicit HttpClient(HttpSettings s) : settings_(std::move(s)) {}
  HttpSettings settings_;
  std::string ca_pem_;  // the system bundle and the extra authorities, when there are extras
};

}  // namespace ostrafel::installer
