// libcurl, opened when first needed rather than at program start: the program's first frame
// needs none of it, and libcurl with the libraries it pulls in (TLS, Kerberos, LDAP, SSH and
// more, some forty) was most of the start-up's mapping and relocation work. Each function the
// program uses is defined here under its own name and calls the library's; callers include
// <curl/curl.h> and call libcurl as ever, after platform::open_curl() has succeeded. The
// library is opened once, thread-safely.
#define CURL_DISABLE_TYPECHECK  // curl_easy_setopt is defined here, not wrapped in a macro
#include <curl/curl.h>

#include <cstdarg>

#include "platform/on_demand.hpp"
#include "platform/platform.hpp"

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// The functions the program calls; a new call adds its name here and its definition below.
// clang-format off
#define OSTRAFEL_CURL_FUNCTIONS(X) \
  X(curl_global_init) \
  X(curl_version_info) \
  X(curl_easy_strerror) \
  X(curl_multi_strerror) \
  X(curl_free) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_easy_init) \
  X(curl_easy_cleanup) \
  X(curl_easy_perform) \
  X(curl_easy_pause) \
  X(curl_easy_escape) \
  X(curl_easy_setopt) \
  X(curl_easy_getinfo) \
  X(curl_multi_init) \
  X(curl_multi_cleanup) \
  X(curl_multi_add_handle) \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform) \
  X(curl_multi_poll) \
  X(curl_multi_info_read)
// clang-format on

OSTRAFEL_ON_DEMAND(Curl, g_curl, kLibrary, OSTRAFEL_CURL_FUNCTIONS)

const Curl& curl() { return g_curl.get(); }

}  // namespace

ostrafel::Result<void> ostrafel::platform::open_curl() {
  if (auto t = g_curl.open(); !t) return ostrafel::fail(t.error());
  return {};
}

CURLcode curl_global_init(long flags) { return curl().curl_global_init(flags); }
curl_version_info_data* curl_version_info(CURLversion which) {
  return curl().curl_version_info(which);
}
const char* curl_easy_strerror(CURLcode code) { return curl().curl_easy_strerror(code); }
const char* curl_multi_strerror(CURLMcode code) { return curl().curl_multi_strerror(code); }
void curl_free(void* p) { curl().curl_free(p); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().curl_slist_append(list, text);
}
void curl_slist_free_all(curl_slist* list) { curl().curl_slist_free_all(list); }

CURL* curl_easy_init() { return curl().curl_easy_init(); }
void curl_easy_cleanup(CURL* handle) { curl().curl_easy_cleanup(handle); }
CURLcode curl_easy_perform(CURL* handle) { return curl().curl_easy_perform(handle); }
CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  return curl().curl_easy_pause(handle, bitmask);
}
char* curl_easy_escape(CURL* handle, const char* text, int length) {
  return curl().curl_easy_escape(handle, text, length);
}

// The value's type follows from the option's number, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  const auto set = curl().curl_easy_setopt;
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    r = set(handle, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    r = set(handle, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    r = set(handle, option, va_arg(args, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    r = set(handle, option, va_arg(args, curl_off_t));
  else
    r = set(handle, option, va_arg(args, void*));
  va_end(args);
  return r;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return curl().curl_easy_getinfo(handle, info, out);
}

CURLM* curl_multi_init() { return curl().curl_multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return curl().curl_multi_cleanup(multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return curl().curl_multi_add_handle(multi, handle);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return curl().curl_multi_remove_handle(multi, handle);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return curl().curl_multi_perform(multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms,
                          int* ready) {
  return curl().curl_multi_poll(multi, extra, count, timeout_ms, ready);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return curl().curl_multi_info_read(multi, left);
}
