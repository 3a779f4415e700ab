// EasyHandle: one libcurl easy handle behind a Lua userdata, its options, information, callbacks
// and perform.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "lua/binding.hpp"

namespace ostrafel::luacurl {

struct LuaCallback {
  LuaCallback(lua::RegistryRef f, lua::RegistryRef o)
      : function(std::move(f)), object(std::move(o)) {}
  LuaCallback(LuaCallback&&) = default;
  LuaCallback& operator=(LuaCallback&&) = default;
  // The function's reference goes first, then the object's.
  ~LuaCallback() {
    function.reset();
    object.reset();
  }

  lua::RegistryRef function;
  lua::RegistryRef object;  // present for a callback given as an object (method style)
};

// Set only while perform runs: the callbacks' values on the performing Lua state's stack.
struct TransferContext {
  lua_State* L;
  int write_function = 0, write_object = 0;  // stack slots, 0 when absent
  int header_function = 0, header_object = 0;
  int runner = 0;  // the C function that calls a callback in protected mode; 0: make one per call
};

// The libcurl side of an open handle.
struct CurlRecord {
  CURL* easy = nullptr;
  std::unique_ptr<char[]> error_buffer;
  curl_slist* headers = nullptr;
  TransferContext* transfer = nullptr;
  // The stall limit libcurl took for this handle at its creation; zero when it refused it.
  std::chrono::seconds stall_limit{0};
  // When present, transfers stop once it is set: the stop flag of the thread that made the handle.
  const std::atomic<bool>* stop = nullptr;

  CurlRecord() = default;
  CurlRecord(CurlRecord&&) = delete;
  ~CurlRecord();
};

struct EasyHandle {
  explicit EasyHandle(std::unique_ptr<CurlRecord> record) : curl(std::move(record)) {}
  EasyHandle(EasyHandle&&) = default;
  // Collection releases the fields in their order: libcurl handle, then the callbacks.
  ~EasyHandle() {
    curl.reset();
    write.reset();
    header.reset();
  }

  std::unique_ptr<CurlRecord> curl;  // absent once closed
  std::optional<LuaCallback> write;
  std::optional<LuaCallback> header;
};

extern const lua::UserType<EasyHandle> easy_handle_type;

// libcurl's receive buffer (CURLOPT_BUFFERSIZE) on every handle: four times libcurl's default,
// so fewer receive calls and callbacks, while each body chunk, which becomes a Lua string, stays
// below the 128 KiB from which LuaJIT maps every string by itself.
inline constexpr long kReceiveBuffer = 64 * 1024;

// A transfer that receives nothing for this long fails with libcurl's time-out error (code 28),
// and connecting may take no longer; a slow transfer that still moves is never cut. Every new
// handle takes it, so a peer that never answers cannot hold perform for ever.
inline constexpr std::chrono::seconds kStallLimit{60};

// The stall limit that handles made from now on take, in the whole process: kStallLimit unless
// a test shortens it to meet a silent peer in reasonable time (to a few seconds: libcurl samples
// the speed once a second, so a limit of one second can cut a transfer that moves).
void set_stall_limit(std::chrono::seconds limit);

// Keeps, in the state's registry, the C function through which every callback is called, so a
// transfer makes nothing per chunk but the chunk's string. Called by the module opener.
void keep_callback_runner(lua_State* L);

// A new configured record; the loader's text when libcurl cannot be opened now (the next call
// tries again), libcurl's failure when it cannot make a handle.
lua::Ret<std::unique_ptr<CurlRecord>> make_curl_record();

lua::Ret<lua::New<EasyHandle>> easy();

}  // namespace ostrafel::luacurl
