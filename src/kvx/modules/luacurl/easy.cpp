#include "kvx/modules/luacurl/easy.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "kvx/modules/luacurl/lcurl.hpp"
#include "kvx/modules/sub_script_abort.hpp"
#include "platform/platform.hpp"

namespace ostrafel::luacurl {

namespace {

constexpr std::string_view kClosed = "curl handle is closed";
// CURLINFO_SIZE_DOWNLOAD, whose name libcurl deprecates; read through its _T form.
constexpr std::int64_t kInfoSizeDownload = 0x300008;
// Where libcurl's own default is unlimited (older versions), a redirect loop would never end.
constexpr long kMaxRedirects = 30;

std::atomic<long> g_stall_limit_s{kStallLimit.count()};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The protocols the module is for, as far as this libcurl has them.
const std::string& allowed_protocols() {
  static const std::string list = [] {
    std::string out;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    for (const char* wanted : {"file", "http", "https", "ws", "wss", "mqtt", "mqtts"}) {
      for (const char* const* p = info->protocols; p && *p; ++p) {
        if (std::strcmp(*p, wanted) == 0) {
          if (!out.empty()) out += ',';
          out += wanted;
        }
      }
    }
    return out;
  }();
  return list;
}

// "[code] description" and, once, " (detail)" from the error buffer.
lua::Failure curl_failure(CURLcode code, CurlRecord* record) {
  std::string text = fmt::format("[{}] {}", static_cast<int>(code), curl_easy_strerror(code));
  if (record && record->error_buffer && record->error_buffer[0] != '\0') {
    text += " (" + lua::utf8_lossy(record->error_buffer.get()) + ")";
    record->error_buffer[0] = '\0';
  }
  return lua::Failure(std::move(text));
}

lua::Failure unrepresentable_text() { return curl_failure(static_cast<CURLcode>(75), nullptr); }
lua::Failure bad_argument_text() { return curl_failure(CURLE_BAD_FUNCTION_ARGUMENT, nullptr); }

// --- callback routing ---------------------------------------------------------------------

struct CallbackCall {
  const char* data;
  std::size_t size;
  int function;  // stack slots on the performing state
  int object;
  std::uint64_t count = 0;
};

// The count a callback's results stand for.
std::uint64_t result_count(lua_State* L, int first, int nresults, std::uint64_t length) {
  if (nresults == 0) return length;
  switch (lua_type(L, first)) {
    case LUA_TNIL: return 0;
    case LUA_TBOOLEAN: return lua_toboolean(L, first) ? length : 0;
    case LUA_TNUMBER: {
      double x = lua_tonumber(L, first);
      if (lua::is_integer_number(x)) return x > 0 ? static_cast<std::uint64_t>(x) : 0;
      if (std::isnan(x) || x < 0) return 0;
      if (x >= 18446744073709551616.0) return UINT64_MAX;
      return static_cast<std::uint64_t>(std::trunc(x));
    }
    default: return length;
  }
}

// Runs in protected mode on the performing state, so no Lua error reaches libcurl's frames.
// Arguments: the call record, the function and, for a method-style callback, the object.
int run_callback(lua_State* L) {
  auto* call = static_cast<CallbackCall*>(lua_touserdata(L, 1));
  int nargs = lua_gettop(L) - 2;
  lua_pushlstring(L, call->data, call->size);
  lua_call(L, nargs + 1, LUA_MULTRET);
  call->count = result_count(L, 2, lua_gettop(L) - 1, call->size);
  return 0;
}

// The registry key of the runner: this byte's address.
const char kRunnerKey = 0;

// The count, or a mismatch when the callback raised (its error is discarded).
std::uint64_t call_lua(lua_State* L, int runner, CallbackCall& call) {
  std::uint64_t mismatch = call.size == 0 ? 1 : 0;
  if (!lua_checkstack(L, 8)) return mismatch;
  int top = lua_gettop(L);
  if (runner != 0)
    lua_pushvalue(L, runner);
  else
    lua_pushcfunction(L, run_callback);
  lua_pushlightuserdata(L, &call);
  lua_pushvalue(L, call.function);
  if (call.object) lua_pushvalue(L, call.object);
  int status = lua_pcall(L, lua_gettop(L) - top - 1, 0, 0);
  lua_settop(L, top);
  return status == 0 ? call.count : mismatch;
}

// libcurl goes on only when the answer equals the size; a count that happens to be the pause
// code would stall the transfer for ever, so every mismatch becomes a plain mismatch.
std::size_t answer(std::uint64_t count, std::size_t size) {
  if (count == size) return size;
  return size == 0 ? 1 : 0;
}

// Hands n bytes to the Lua callback whose function and object sit in these slots of the running
// transfer; without a transfer or a callback they are taken as consumed.
std::size_t route(void* user, char* data, std::size_t n, int TransferContext::*function,
                  int TransferContext::*object) {
  TransferContext* t = static_cast<CurlRecord*>(user)->transfer;
  if (!t || !(t->*function)) return n;
  CallbackCall call{data, n, t->*function, t->*object};
  return answer(call_lua(t->L, t->runner, call), n);
}

std::size_t write_routing(char* data, std::size_t size, std::size_t nmemb, void* user) {
  return route(user, data, size * nmemb, &TransferContext::write_function,
               &TransferContext::write_object);
}

std::size_t header_routing(char* data, std::size_t size, std::size_t nmemb, void* user) {
  return route(user, data, size * nmemb, &TransferContext::header_function,
               &TransferContext::header_object);
}

// Nonzero ends the transfer; libcurl calls it about once a second even while nothing arrives.
int progress_routing(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* record = static_cast<const CurlRecord*>(user);
  return record->stop->load(std::memory_order_relaxed) ? 1 : 0;
}

std::size_t read_routing(char*, std::size_t, std::size_t, void*) { return 0; }
int seek_routing(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// --- value rules ------------------------------------------------------------------------------

std::optional<bool> flag_value(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TBOOLEAN) return lua_toboolean(L, index) != 0;
  if (lua_type(L, index) == LUA_TNUMBER) return lua_tonumber(L, index) != 0;  // NaN is on
  return std::nullopt;
}

// The value checks name the function plainly (`setopt`, also for setopt_url and the other
// shorthands); conversion failures of the arguments keep the method's full name.
lua::Context setopt_context(lua_State* L) { return lua::Context(L, nullptr, "setopt"); }

// A text option's value: a string (numbers refused), valid UTF-8, no zero byte.
lua::Ret<std::string> text_value(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TSTRING)
    return std::unexpected(setopt_context(L).arg_error(2, "string expected"));
  std::size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  std::string_view v(s, n);
  if (auto bad = lua::utf8_error(v))
    return std::unexpected(lua::Failure(lua::conversion_cause("string", "str", *bad)));
  if (v.find('\0') != std::string_view::npos) return std::unexpected(unrepresentable_text());
  return std::string(v);
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

lua::Ret<> check(CURLcode rc, CurlRecord* record) {
  if (rc != CURLE_OK) return std::unexpected(curl_failure(rc, record));
  return {};
}

lua::Ret<> set_headers(CurlRecord& record, lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TTABLE)
    return std::unexpected(setopt_context(L).arg_error(2, "array expected"));
  // The new list, freed on every way out until the handle takes it.
  struct FreeList {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, FreeList> list;
  if (!lua_checkstack(L, 2)) return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  for (int i = 1;; ++i) {
    lua_rawgeti(L, index, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    int t = lua_type(L, -1);
    if (t != LUA_TSTRING && t != LUA_TNUMBER) {
      std::string cause =
          lua::conversion_cause(lua::type_name(L, -1), "String", "expected string or number");
      lua_pop(L, 1);
      return std::unexpected(lua::Failure(std::move(cause)));
    }
    lua_pushvalue(L, -1);  // convert a copy, not the table's element
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string line(s, n);
    lua_pop(L, 2);
    if (auto bad = lua::utf8_error(line))
      return std::unexpected(lua::Failure(lua::conversion_cause("string", "String", *bad)));
    if (line.find('\0') != std::string::npos) return std::unexpected(unrepresentable_text());
    // One line may not smuggle a second header line (or a second request) in.
    if (has_line_break(line)) return std::unexpected(bad_argument_text());
    // A failure leaves the list as it was; success hands back its (possibly new) head.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return std::unexpected(curl_failure(CURLE_OUT_OF_MEMORY, nullptr));
    (void)list.release();
    list.reset(grown);
  }
  // The new list is in place before the old one goes.
  record.error_buffer[0] = '\0';
  CURLcode rc = curl_easy_setopt(record.easy, CURLOPT_HTTPHEADER, list.get());
  if (rc != CURLE_OK) {
    curl_easy_setopt(record.easy, CURLOPT_HTTPHEADER, record.headers);
    return std::unexpected(curl_failure(rc, &record));
  }
  curl_slist_free_all(record.headers);
  record.headers = list.release();
  return {};
}

lua::Ret<> setopt_value(EasyHandle& self, lua_State* L, std::int64_t option, int value) {
  if (!self.curl) return ostrafel::fail(std::string(kClosed));
  CurlRecord& r = *self.curl;
  CURL* e = r.easy;
  auto flag_option = [&](CURLoption opt, long on) -> lua::Ret<> {
    auto f = flag_value(L, value);
    if (!f) return std::unexpected(setopt_context(L).arg_error(2, "number or boolean expected"));
    r.error_buffer[0] = '\0';
    return check(curl_easy_setopt(e, opt, *f ? on : 0L), &r);
  };
  // header_text: libcurl copies the text into a header line as it is, so a line break would end
  // the line (or the request) early. URL and proxy go through libcurl's URL parser instead,
  // which refuses every control byte itself.
  auto text_option = [&](CURLoption opt, bool header_text) -> lua::Ret<> {
    auto text = text_value(L, value);
    if (!text) return std::unexpected(text.error());
    if (header_text && has_line_break(*text)) return std::unexpected(bad_argument_text());
    r.error_buffer[0] = '\0';
    return check(curl_easy_setopt(e, opt, text->c_str()), &r);
  };
  switch (option) {
    case CURLOPT_POST: return flag_option(CURLOPT_POST, 1L);
    case CURLOPT_FOLLOWLOCATION: return flag_option(CURLOPT_FOLLOWLOCATION, 1L);
    case CURLOPT_SSL_VERIFYPEER: return flag_option(CURLOPT_SSL_VERIFYPEER, 1L);
    case CURLOPT_SSL_VERIFYHOST: return flag_option(CURLOPT_SSL_VERIFYHOST, 2L);
    case CURLOPT_IPRESOLVE: {
      bool ok = lua_type(L, value) == LUA_TNUMBER && lua::is_integer_number(lua_tonumber(L, value));
      double v = ok ? lua_tonumber(L, value) : -1;
      if (!ok || !(v == 0 || v == 1 || v == 2))
        return std::unexpected(setopt_context(L).arg_error(2, "number or boolean expected"));
      r.error_buffer[0] = '\0';
      return check(curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(v)), &r);
    }
    case CURLOPT_URL: return text_option(CURLOPT_URL, false);
    case CURLOPT_PROXY: return text_option(CURLOPT_PROXY, false);
    case CURLOPT_USERAGENT: return text_option(CURLOPT_USERAGENT, true);
    case CURLOPT_ACCEPT_ENCODING: return text_option(CURLOPT_ACCEPT_ENCODING, true);
    case CURLOPT_POSTFIELDS: {
      if (lua_type(L, value) != LUA_TSTRING)
        return std::unexpected(setopt_context(L).arg_error(2, "string expected"));
      std::size_t n = 0;
      const char* s = lua_tolstring(L, value, &n);
      r.error_buffer[0] = '\0';
      if (auto c =
              check(curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr)), &r);
          !c)
        return c;
      if (auto c = check(
              curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n)), &r);
          !c)
        return c;
      return check(curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, s), &r);
    }
    case CURLOPT_HTTPHEADER: return set_headers(r, L, value);
    default:
      return ostrafel::fail(
          fmt::format("not implemented: Unsupported `setopt` option: {}", option));
  }
}

// --- methods ----------------------------------------------------------------------------------

lua::Ret<> release_callbacks(EasyHandle& self) {
  self.write.reset();
  self.header.reset();
  return {};
}

lua::Ret<> close(EasyHandle& self) {
  release_callbacks(self);
  self.curl.reset();
  return {};
}

lua::Ret<std::string> escape(const EasyHandle&, lua::Context& cx, lua::Value s) {
  lua_State* L = cx.state();
  int t = lua_type(L, s.index);
  if (t != LUA_TSTRING && t != LUA_TNUMBER)
    return std::unexpected(cx.arg_error(
        2,
        lua::conversion_cause(lua::type_name(L, s.index), "string", "expected string or number")));
  lua::OwnedString bytes = lua::own_lua_string(L, s.index);
  if (bytes.size() == 0) return std::string();
  auto temp = make_curl_record();
  if (!temp) return std::unexpected(temp.error());
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(curl_failure(CURLE_OUT_OF_MEMORY, nullptr));
  char* out = curl_easy_escape((*temp)->easy, bytes.data(), static_cast<int>(bytes.size()));
  if (!out) return std::unexpected(curl_failure(CURLE_OUT_OF_MEMORY, nullptr));
  std::string text(out);
  curl_free(out);
  return text;
}

lua::Ret<> setopt(EasyHandle& self, lua::Context& cx, std::int64_t option, lua::Value value) {
  return setopt_value(self, cx.state(), option, value.index);
}
lua::Ret<> setopt_url(EasyHandle& self, lua::Context& cx, lua::Value value) {
  return setopt_value(self, cx.state(), CURLOPT_URL, value.index);
}
lua::Ret<> setopt_useragent(EasyHandle& self, lua::Context& cx, lua::Value value) {
  return setopt_value(self, cx.state(), CURLOPT_USERAGENT, value.index);
}

int lookup_field(lua_State* L) {
  static constexpr char kLookup[] = "local object, key = ...; return object[key]";
  // Arguments: object, key. The chunk indexes with the ordinary rules, __index included.
  if (luaL_loadbuffer(L, kLookup, sizeof kLookup - 1, "=callback lookup") != 0) return lua_error(L);
  lua_insert(L, 1);
  lua_call(L, 2, 1);
  return 1;
}

lua::Ret<> set_callback(std::optional<LuaCallback>& slot, lua::Context& cx, lua::Value v,
                        const char* key) {
  lua_State* L = cx.state();
  switch (lua_type(L, v.index)) {
    case LUA_TNONE:
    case LUA_TNIL: slot.reset(); return {};
    case LUA_TFUNCTION: slot = LuaCallback{lua::RegistryRef(L, v.index), {}}; return {};
    case LUA_TTABLE:
    case LUA_TUSERDATA: break;
    default: return ostrafel::fail("invalid object type");
  }
  if (!lua_checkstack(L, 4)) return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  lua_pushcfunction(L, lookup_field);
  lua_pushvalue(L, v.index);
  lua_pushstring(L, key);
  if (lua_pcall(L, 2, 1, 0) != 0) {
    lua::Failure f("");
    if (const lua::ErrorObject* e = lua::to_error_object(L, -1))
      f = lua::Failure::nested(e->message, e->traceback);
    else
      f = lua::Failure(lua::safe_tostring(L, -1));
    lua_pop(L, 1);
    return std::unexpected(std::move(f));
  }
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    std::string cause = lua::conversion_cause(lua::type_name(L, -1), "function", "");
    lua_pop(L, 1);
    return ostrafel::fail(std::move(cause));
  }
  LuaCallback cb{lua::RegistryRef(L, -1), lua::RegistryRef(L, v.index)};
  lua_pop(L, 1);
  slot = std::move(cb);
  return {};
}

lua::Ret<> setopt_writefunction(EasyHandle& self, lua::Context& cx, lua::Value v) {
  return set_callback(self.write, cx, v, "write");
}
lua::Ret<> setopt_headerfunction(EasyHandle& self, lua::Context& cx, lua::Value v) {
  return set_callback(self.header, cx, v, "header");
}

lua::Ret<> perform(EasyHandle& self, lua::Context& cx) {
  lua_State* L = cx.state();
  if (!lua_checkstack(L, 8)) return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  // The callbacks run under the transfer, and one of them may perform another handle.
  auto nested = lua::NestedCall::enter(L);
  if (!nested) return ostrafel::fail(std::string(lua::kCallNestingTooDeep));
  int base = lua_gettop(L);
  TransferContext transfer{L};
  auto fetch = [&](const std::optional<LuaCallback>& cb, int& function, int& object) {
    if (!cb) return;
    cb->function.push(L);
    function = lua_gettop(L);
    if (cb->object) {
      cb->object.push(L);
      object = lua_gettop(L);
    }
  };
  fetch(self.write, transfer.write_function, transfer.write_object);
  fetch(self.header, transfer.header_function, transfer.header_object);
  lua_pushlightuserdata(L, const_cast<char*>(&kRunnerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  transfer.runner = lua_tocfunction(L, -1) == run_callback ? lua_gettop(L) : 0;
  if (!self.curl) {
    lua_settop(L, base);
    return ostrafel::fail(std::string(kClosed));
  }
  CurlRecord& r = *self.curl;
  r.error_buffer[0] = '\0';
  r.transfer = &transfer;
  CURLcode rc = curl_easy_perform(r.easy);
  r.transfer = nullptr;
  lua_settop(L, base);
  return check(rc, &r);
}

lua::Ret<std::variant<lua::Nil, std::string, double>> info(EasyHandle& self, std::int64_t key) {
  if (!self.curl) return ostrafel::fail(std::string(kClosed));
  CurlRecord& r = *self.curl;
  switch (key) {
    case CURLINFO_REDIRECT_URL: {
      char* url = nullptr;
      if (auto c = check(curl_easy_getinfo(r.easy, CURLINFO_REDIRECT_URL, &url), &r); !c)
        return std::unexpected(c.error());
      if (!url) return lua::Nil{};
      std::string text(url);
      if (lua::utf8_error(text)) return std::unexpected(unrepresentable_text());
      return text;
    }
    case CURLINFO_RESPONSE_CODE: {
      long code = 0;
      if (auto c = check(curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &code), &r); !c)
        return std::unexpected(c.error());
      return static_cast<double>(static_cast<std::uint32_t>(code));
    }
    case kInfoSizeDownload: {
      curl_off_t size = 0;
      if (auto c = check(curl_easy_getinfo(r.easy, CURLINFO_SIZE_DOWNLOAD_T, &size), &r); !c)
        return std::unexpected(c.error());
      return static_cast<double>(size);
    }
    default:
      return ostrafel::fail(fmt::format("not implemented: Unsupported `getinfo` key: {}", key));
  }
}

lua::Ret<std::variant<lua::Nil, std::string, double>> getinfo(EasyHandle& self, std::int64_t key) {
  return info(self, key);
}
lua::Ret<double> getinfo_response_code(EasyHandle& self) {
  auto v = info(self, CURLINFO_RESPONSE_CODE);
  if (!v) return std::unexpected(v.error());
  return std::get<double>(*v);
}

}  // namespace

void keep_callback_runner(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kRunnerKey));
  lua_pushcfunction(L, run_callback);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void set_stall_limit(std::chrono::seconds limit) {
  g_stall_limit_s.store(static_cast<long>(limit.count()), std::memory_order_relaxed);
}

CurlRecord::~CurlRecord() {
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}

lua::Ret<std::unique_ptr<CurlRecord>> make_curl_record() {
  if (auto opened = platform::open_curl(); !opened)
    return std::unexpected(lua::Failure(opened.error()));
  global_init();
  auto r = std::make_unique<CurlRecord>();
  r->easy = curl_easy_init();
  if (!r->easy) return std::unexpected(curl_failure(CURLE_FAILED_INIT, nullptr));
  r->error_buffer = std::make_unique<char[]>(CURL_ERROR_SIZE);
  CURL* e = r->easy;
  void* self = r.get();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->error_buffer.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_routing);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, self);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_routing);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, self);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, read_routing);
  curl_easy_setopt(e, CURLOPT_READDATA, self);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, seek_routing);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, self);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, allowed_protocols().c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Fewer than one byte a second over the whole limit is a stall; the installer's client does
  // the same.
  const long stall = g_stall_limit_s.load(std::memory_order_relaxed);
  if (curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, stall) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall) == CURLE_OK)
    r->stall_limit = std::chrono::seconds(stall);
  // A handle made in a sub-script stops its transfers once the sub-script is aborted: perform
  // then fails with libcurl's "aborted by callback" error (42) within about a second, instead of
  // waiting on a peer that may never answer.
  if (const std::atomic<bool>* abort = kvx::this_thread_abort_flag()) {
    r->stop = abort;
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress_routing);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, self);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  return r;
}

lua::Ret<lua::New<EasyHandle>> easy() {
  auto record = make_curl_record();
  if (!record) return std::unexpected(record.error());
  return lua::New<EasyHandle>{easy_handle_type, EasyHandle(std::move(*record))};
}

const lua::UserType<EasyHandle> easy_handle_type{
    "EasyHandle",
    {
        lua::shared_method<&escape>("escape"),
        lua::exclusive_method<&close>("close"),
        lua::exclusive_method<&setopt>("setopt"),
        lua::exclusive_method<&setopt_url>("setopt_url"),
        lua::exclusive_method<&setopt_useragent>("setopt_useragent"),
        lua::exclusive_method<&setopt_writefunction>("setopt_writefunction"),
        lua::exclusive_method<&setopt_headerfunction>("setopt_headerfunction"),
        lua::exclusive_method<&perform>("perform"),
        lua::exclusive_method<&getinfo>("getinfo"),
        lua::exclusive_method<&getinfo_response_code>("getinfo_response_code"),
    }};

}  // namespace ostrafel::luacurl
