// The compatibility manifest and the choice of a version. The manifest is downloaded code, so it
// runs as text only, in a state that can reach neither files, processes nor loaders nor make
// finalisers, that stops it when it runs or allocates too long, and that lives on a thread of its
// own under a wall-clock bound, since a single C call (a pattern match) can outlast any hook.
#include <fmt/format.h>
#include <lua.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "installer/installer.hpp"
#include "lua/binding.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace ostrafel::installer {

namespace {

constexpr std::size_t kMemoryCap = 64 * 1024 * 1024;
constexpr int kHookEvery = 1000;
constexpr long kInstructionBudget = 20'000'000;

struct Limits {
  std::size_t used = 0;
  std::size_t cap = kMemoryCap;
  long instructions = 0;
  // Set by the first allocation the cap (or the system) refused: the manifest may catch the
  // error, and the state's closing swallows it, but the evaluation has failed all the same.
  bool refused = false;
};

void* capped_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto* limits = static_cast<Limits*>(ud);
  if (new_size == 0) {
    std::free(ptr);
    limits->used -= old_size;
    return nullptr;
  }
  if (new_size > old_size &&
      new_size - old_size > limits->cap - std::min(limits->cap, limits->used)) {
    limits->refused = true;
    return nullptr;
  }
  void* p = std::realloc(ptr, new_size);
  if (p)
    limits->used = limits->used - old_size + new_size;
  else
    limits->refused = true;
  return p;
}

Limits* limits_of(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<Limits*>(ud);
}

void count_hook(lua_State* L, lua_Debug*) {
  Limits* limits = limits_of(L);
  limits->instructions += kHookEvery;
  if (limits->instructions > kInstructionBudget) luaL_error(L, "the manifest ran too long");
}

int open_restricted(lua_State* L) {
  const lua_CFunction libs[] = {luaopen_base, luaopen_string, luaopen_table, luaopen_math};
  for (lua_CFunction open : libs) {
    lua_pushcfunction(L, open);
    lua_call(L, 0, 0);
  }
  // newproxy makes the only values that can carry a finaliser (tables' __gc is ignored), and a
  // finaliser runs with hooks off, at the latest when the state is closed.
  for (const char* name : {"load", "loadstring", "dofile", "loadfile", "require", "newproxy"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  return 0;
}

// The message of a failed load or run. It allocates nothing and runs no metamethod: the state may
// be out of memory, and the value came from the manifest.
std::string failure_text(lua_State* L, int status) {
  const char* prefix = status == LUA_ERRSYNTAX ? "syntax error: "
                       : status == LUA_ERRMEM  ? "memory error: "
                                               : "runtime error: ";
  if (lua_type(L, -1) == LUA_TSTRING) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    return prefix + std::string(s, n);
  }
  return fmt::format("{}(error object is a {} value)", prefix, lua_typename(L, lua_type(L, -1)));
}

struct Collected {
  std::vector<ManifestEntry>* out;
};

// The text of a string or number at `index`, which must be a copy: a number is converted in
// place, and the traversal's own key has to stay a number.
const char* text_at(lua_State* L, int index, std::size_t* n) {
  int t = lua_type(L, index);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) return nullptr;
  return lua_tolstring(L, index, n);
}

// Table at index 2; runs in protected mode, with no C++ object alive across a Lua call.
int collect_impl(lua_State* L) {
  auto* c = static_cast<Collected*>(lua_touserdata(L, 1));
  lua_pushnil(L);
  while (lua_next(L, 2) != 0) {
    // key at 3, value at 4
    lua_pushvalue(L, 3);
    lua_pushvalue(L, 4);
    std::size_t kn = 0, vn = 0;
    const char* k = text_at(L, 5, &kn);
    const char* v = k ? text_at(L, 6, &vn) : nullptr;
    if (k && v && is_valid_utf8({k, kn}) && is_valid_utf8({v, vn}) &&
        parse_version({k, kn}).has_value())
      c->out->push_back(ManifestEntry{std::string(k, kn), std::string(v, vn)});
    lua_settop(L, 3);
  }
  return 0;
}

Result<std::vector<ManifestEntry>> run_in_state(lua_State* L, const std::string& text,
                                                const std::string& chunk_name) {
  // Hooks do not run inside compiled traces; the interpreter alone keeps the budget honest.
  luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
  if (auto r = lua::protect(L, open_restricted); !r) return std::unexpected(r.error());
  lua_sethook(L, count_hook, LUA_MASKCOUNT, kHookEvery);

  // Messages then say which download was not what was expected.
  const std::string name = "=" + chunk_name;
  // As a console does: an expression first, then a block.
  const std::string expression = "return " + text;
  int status = luaL_loadbufferx(L, expression.data(), expression.size(), name.c_str(), "t");
  if (status == LUA_ERRSYNTAX) {
    lua_pop(L, 1);
    status = luaL_loadbufferx(L, text.data(), text.size(), name.c_str(), "t");
  }
  if (status == 0) status = lua_pcall(L, 0, 1, 0);
  if (status != 0) return fail(failure_text(L, status));
  if (lua_type(L, -1) != LUA_TTABLE)
    return fail(lua::conversion_cause(lua::type_name(L, -1), "table", ""));

  std::vector<ManifestEntry> entries;
  Collected c{&entries};
  lua_pushcfunction(L, collect_impl);
  lua_insert(L, -2);
  lua_pushlightuserdata(L, &c);
  lua_insert(L, -2);
  status = lua_pcall(L, 2, 0, 0);
  if (status != 0) return fail(failure_text(L, status));
  return entries;
}

// From the new state to its closing, finalisers included, under the instruction budget and the
// memory cap.
Result<std::vector<ManifestEntry>> evaluate_in_state(const std::string& text,
                                                     const std::string& chunk_name) {
  Limits limits;
  Result<std::vector<ManifestEntry>> entries;
  {
    lua_State* L = lua_newstate(capped_alloc, &limits);
    if (!L) return fail("not enough memory for a Lua state");
    struct Close {
      lua_State* L;
      ~Close() { lua_close(L); }
    } close{L};
    entries = run_in_state(L, text, chunk_name);
  }
  if (entries && limits.refused) return fail("the manifest ran out of memory");
  return entries;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("Invalid semver format: {}", text)); };
  Version v;
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return invalid();
      ++at;
    }
    std::size_t start = at;
    std::uint64_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(text[at] - '0');
      if (n > UINT32_MAX) return invalid();
      ++at;
    }
    if (at == start) return invalid();
    *parts[i] = static_cast<std::uint32_t>(n);
  }
  if (at != text.size()) return invalid();
  return v;
}

Result<std::vector<ManifestEntry>> evaluate_manifest(std::string_view text,
                                                     std::chrono::milliseconds time_limit,
                                                     std::string_view name) {
  // Shared by the two threads: whichever lets go last frees it, so a caller that stops waiting
  // leaves the evaluation nothing dangling.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ready;
    bool finished = false;
    std::optional<Result<std::vector<ManifestEntry>>> result;  // none: it stopped on an exception
  };
  std::shared_ptr<Outcome> outcome;
  std::thread evaluation;
  try {
    outcome = std::make_shared<Outcome>();
    evaluation = std::thread([outcome, source = std::string(text), name = std::string(name)] {
      std::optional<Result<std::vector<ManifestEntry>>> r;
      try {
        r.emplace(evaluate_in_state(source, name));
      } catch (...) {
      }
      std::lock_guard lock(outcome->mutex);
      outcome->result = std::move(r);
      outcome->finished = true;
      outcome->ready.notify_one();
    });
  } catch (const std::exception&) {
    return fail("failed to spawn thread");
  }
  std::unique_lock lock(outcome->mutex);
  if (!outcome->ready.wait_for(lock, time_limit, [&] { return outcome->finished; })) {
    // Nothing stops a C function from outside: the evaluation keeps its state and its capped
    // memory to itself, and ends with the process, which a failed installation ends.
    lock.unlock();
    evaluation.detach();
    return fail("the manifest ran too long");
  }
  std::optional<Result<std::vector<ManifestEntry>>> r = std::move(outcome->result);
  lock.unlock();
  evaluation.join();
  if (!r) return fail("the manifest's evaluation stopped on an exception");
  return std::move(*r);
}

Result<std::string> choose_version(std::span<const ManifestEntry> entries, Version host) {
  std::optional<std::pair<Version, const std::string*>> best;
  for (const auto& e : entries) {
    auto needs = parse_version(e.value);
    if (!needs || *needs > host) continue;
    auto version = parse_version(e.key);
    if (!version) continue;
    if (!best || best->first <= *version) best.emplace(*version, &e.key);
  }
  if (!best) return fail("Unable to determine supported Kvx version");
  log::info(log::target::installer, "Using Kvx version: {}", *best->second);
  return *best->second;
}

Result<std::string> parse_checksum(std::string_view text) {
  // Code points of the Unicode White_Space property.
  auto space_length = [](std::string_view s, std::size_t at) -> std::size_t {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    std::size_t left = s.size() - at;
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && left >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && left >= 3) {
      if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
      if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    }
    if (c == 0xE3 && left >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t n = space_length(text, at);
    if (n == 0) break;
    at += n;
  }
  std::size_t end = at;
  while (end < text.size() && space_length(text, end) == 0) ++end;
  // A SHA-1 in hexadecimal takes nothing else, and anything else (a portal's page, the bytes of
  // an encoding) would break manifest.xml, into whose attribute it goes.
  auto letter_or_digit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  const std::string_view run = text.substr(at, end - at);
  if (run.empty() || !std::all_of(run.begin(), run.end(), letter_or_digit))
    return fail("Invalid checksum file format");
  return std::string(run);
}

}  // namespace ostrafel::installer
