/*
 * Drives libcurl's multi interface step by step, so that a GET returns once the final response's
 * headers are in and its body can then be pulled in pieces sized by the caller. get configures an
 * easy handle and steps the transfer until on_header marks the headers done. HttpResponse::read
 * then points the Transfer at the caller's buffer and steps again until on_body has put bytes into
 * it. A piece that does not fit is either split into spill or paused in curl and resumed by the
 * next read. Transfer is shared by the callbacks and the reader, and owns both curl handles.
 */
#include "installer/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/platform.hpp"

namespace ostrafel::installer {

namespace {

// The largest piece libcurl hands to on_body in one call.
constexpr long kBufferSize = 128 * 1024;

void global_init() {
  static std::once_flag once;
  // call_once runs curl_global_init a single time for the process, however many clients are
  // created and from whichever threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Headers of the response being received; reset at each status line, so that after redirects
  // only the final response's remain.
  std::vector<std::pair<std::string, std::string>> headers;
  // The status from the latest status line, used at the blank line to tell an interim or
  // redirected response from the final one.
  long block_status = 0;
  bool headers_done = false;
  bool done = false;
  bool paused = false;
  CURLcode result = CURLE_OK;
  // Where the write callback puts body bytes while a read runs.
  char* dest = nullptr;
  // Set by read for the span of one call; len counts the bytes on_body has copied into dest.
  std::size_t cap = 0, len = 0;
  // Only for a callback piece larger than the reader's whole buffer.
  std::string spill;
  std::size_t spill_at = 0;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  Error error() const {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Error(std::move(text));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t total = size * n;
    std::string_view line(data, total);
    // A status line starts a new response, so the headers of the previous one (an interim answer
    // or a redirect) are dropped. Up to three digits after the first space are read: "HTTP/1.1 302
    // Found" gives 302, "HTTP/2 200" gives 200.
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      t->block_status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          t->block_status = t->block_status * 10 + (line[i] - '0');
        }
      }
    } else if (trim(line).empty()) {
      // The end of one response's headers: final unless curl goes on (an interim answer, or a
      // redirect it follows).
      bool interim = t->block_status >= 100 && t->block_status < 200;
      // A 3xx counts as a redirect only with a Location header, since only then is there somewhere
      // to follow; a 3xx without one is final.
      bool redirect = t->block_status >= 300 && t->block_status < 400 &&
                      std::any_of(t->headers.begin(), t->headers.end(),
                                  [](const auto& h) { return iequals(h.first, "location"); });
      if (!interim && !redirect) t->headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
    }
    return total;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t total = size * n;
    // Body bytes mean the final headers are over, even when the blank line was not taken as final.
    t->headers_done = true;
    if (total == 0) return 0;
    // The piece fits in what is left of the caller's buffer and is copied whole.
    if (t->dest && t->cap - t->len >= total) {
      std::memcpy(t->dest + t->len, data, total);
      t->len += total;
      return total;
    }
    // The buffer is still empty but too small: it is filled, and the remainder kept in spill for
    // the following reads while curl counts the whole piece as taken. With cap 64 KiB and a 128
    // KiB piece, 64 KiB go out now and 64 KiB wait in spill.
    if (t->dest && t->len == 0) {
      std::size_t now = t->cap;
      std::memcpy(t->dest, data, now);
      t->len = now;
      t->spill.assign(data + now, total - now);
      t->spill_at = 0;
      return total;
    }
    // No room: curl keeps the piece and hands it over again once the next read resumes.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  // One round of the transfer: progress, then a bounded wait for the socket.
  Result<> step() {
    int running = 0;
    // Advances the transfer without blocking; a finished transfer is collected from the message
    // queue and its result kept for error().
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
    // The wait is skipped when the caller already has something: the end, body bytes during a
    // read, or the final headers during get. Otherwise the poll waits up to 1000 ms for socket
    // activity, so each step returns at least once a second.
    if (done || (dest ? len > 0 : headers_done)) return {};
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    return {};
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const {
  long code = 0;
  curl_easy_getinfo(t_->easy, CURLINFO_RESPONSE_CODE, &code);
  // Clamped to 0–999 before narrowing; the code is 0 when no response code was received.
  return static_cast<std::uint16_t>(std::clamp(code, 0L, 999L));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : t_->headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  curl_off_t length = -1;
  // libcurl reports -1 when no Content-Length was announced, which becomes none.
  if (curl_easy_getinfo(t_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

Result<std::size_t> HttpResponse::read(std::span<char> buffer) {
  Transfer& t = *t_;
  if (buffer.empty()) return 0;
  // Bytes left from a split piece are served first, without stepping the transfer.
  if (t.spill_at < t.spill.size()) {
    std::size_t n = std::min(buffer.size(), t.spill.size() - t.spill_at);
    std::memcpy(buffer.data(), t.spill.data() + t.spill_at, n);
    t.spill_at += n;
    return n;
  }
  t.dest = buffer.data();
  t.cap = buffer.size();
  t.len = 0;
  Result<> r;
  if (t.paused) {
    t.paused = false;
    // Resuming can call on_body at once, into the buffer just set.
    curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may deliver the held piece at once
  }
  while (r && t.len == 0 && !t.done) r = t.step();
  // dest is cleared so that a piece arriving between reads is paused, not written into a buffer
  // the caller may have released.
  t.dest = nullptr;
  std::size_t n = t.len;
  t.len = 0;
  // Bytes received win over an error in the same call; a transfer that ended with a curl error
  // reports it on the next call, which gets no bytes.
  if (n > 0) return n;
  if (!r) return std::unexpected(r.error());
  if (t.result != CURLE_OK) return fail(t.error());
  return 0;
}

Result<std::string> HttpResponse::read_all(std::size_t limit) {
  // An announced length over the limit fails before any body is read; the count below stops a
  // server that announced nothing or less than it sends.
  if (auto length = content_length(); length && *length > limit)
    return fail(std::string(kResponseTooLarge));
  std::string out;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto n = read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return fail(std::string(kResponseTooLarge));
    out.append(buffer.data(), *n);
  }
}

Result<HttpClient> HttpClient::create(HttpSettings settings) {
  if (auto opened = platform::open_curl(); !opened) return fail(opened.error());
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Without TLS no https request could succeed, so such a libcurl is refused up front.
  if (!info || !(info->features & CURL_VERSION_SSL)) return fail("libcurl has no TLS support");
  HttpClient client(std::move(settings));
  if (client.settings_.extra_ca_pem) {
    // A blob takes the place of the default bundle, so the system's authorities go first.
    if (info->cainfo) {
      std::FILE* f = std::fopen(info->cainfo, "rb");
      if (f) {
        char buf[1 << 16];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) client.ca_pem_.append(buf, n);
        std::fclose(f);
        // The newline keeps the bundle's last certificate apart from the first extra one.
        client.ca_pem_ += '\n';
      }
    }
    client.ca_pem_ += *client.settings_.extra_ca_pem;
  }
  return client;
}

Result<HttpResponse> HttpClient::get(const std::string& url, Body body) const {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return fail("cannot create a libcurl handle");
  CURL* e = t->easy;
  const long timeout = static_cast<long>(settings_.timeout.count());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Only https is allowed, both for the first request and for every redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout);
  // A stalled transfer (no byte for the whole period) fails; a slow but live one goes on.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  // Set at all, it also has libcurl decode the encoding a server sends unasked.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "identity");
  // AsSent turns decoding off, so the bytes arrive as the server sent them.
  if (body == Body::AsSent) curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (!ca_pem_.empty()) {
    // CURL_BLOB_COPY has libcurl copy the bytes, so the blob on the stack may go once setopt
    // returns.
    curl_blob blob{const_cast<char*>(ca_pem_.data()), ca_pem_.size(), CURL_BLOB_COPY};
    if (curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK)
      return fail("libcurl cannot take extra certificate authorities");
  }
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return fail("cannot start the request");
  Result<> r;
  while (r && !t->headers_done && !t->done) r = t->step();
  if (!r) return std::unexpected(r.error());
  // A transfer that ended with a curl error before the final headers is a sending failure, not a
  // response.
  if (t->done && t->result != CURLE_OK) return fail(t->error());
  return HttpResponse(std::move(t));
}

}  // namespace ostrafel::installer
