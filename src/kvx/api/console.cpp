#include "kvx/api/console.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace ostrafel::kvx::api {

namespace {

OutputCapture* g_capture = nullptr;

// string.format(...), looked up anew. Pushes the first result, or nothing when a table or a
// function was missing: then the type names found and expected are left in *Missing.
struct Missing {
  const char* found = nullptr;
  const char* expected = nullptr;
};

// Called with the Missing record as a light userdata in front of the format's arguments.
int format_call(lua_State* L) {
  auto* missing = static_cast<Missing*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  int nargs = lua_gettop(L);
  lua_getglobal(L, "string");
  if (lua_type(L, -1) != LUA_TTABLE) {
    *missing = {lua::type_name(L, -1), "table"};
    return 0;
  }
  lua_getfield(L, -1, "format");
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    *missing = {lua::type_name(L, -1), "function"};
    return 0;
  }
  lua_insert(L, 1);
  lua_pop(L, 1);  // the string table
  lua_call(L, nargs, 1);
  return 1;
}

const char kFormatCallKey = 0;

// format_call as one function per state, made on first use: a closure per line would cost an
// allocation each.
void push_format_call(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kFormatCallKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_type(L, -1) == LUA_TFUNCTION) return;
  lua_pop(L, 1);
  lua_pushcfunction(L, format_call);
  lua_pushlightuserdata(L, const_cast<char*>(&kFormatCallKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// string.format by raw reads, when both are there: an ordinary read finds the same then, and no
// metamethod can run outside protected mode. Pushes nothing otherwise.
bool push_plain_string_format(lua_State* L) {
  lua_pushliteral(L, "string");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_pushliteral(L, "format");
    lua_rawget(L, -2);
    if (lua_type(L, -1) == LUA_TFUNCTION) {
      lua_remove(L, -2);
      return true;
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return false;
}

// The library's own string.format as lua_tocfunction reports it (null when it reports none), read
// once from a private state, where no script can have replaced it.
int read_library_format(lua_State* L) {
  auto* out = static_cast<lua_CFunction*>(lua_touserdata(L, 1));
  lua_pushcfunction(L, luaopen_string);
  lua_call(L, 0, 1);
  lua_getfield(L, -1, "format");
  *out = lua_tocfunction(L, -1);
  return 0;
}

lua_CFunction library_string_format() {
  static const lua_CFunction fn = [] {
    lua_CFunction found = nullptr;
    if (lua_State* L = luaL_newstate()) {
      if (lua_cpcall(L, read_library_format, &found) != 0) found = nullptr;
      lua_close(L);
    }
    return found;
  }();
  return fn;
}

// Up to two decimal digits from format[i] on (string.format takes no more); -1 when none.
int two_digits(std::string_view format, std::size_t& i) {
  int value = -1;
  for (std::size_t end = i + 2;
       i < end && i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
    value = (value < 0 ? 0 : value * 10) + (format[i] - '0');
  return value;
}

// The library's string.format output for the conversions this formatter shares with it: "%%",
// and with an optional "-" flag and width of one or two digits: "%s" of a string, "%d" and "%i"
// of an integral number within 2^53, "%f" and "%.<1 or 2 digits>f" of a finite number. Extra
// arguments are ignored, as string.format ignores them. False for anything else, which then goes
// to string.format itself, its own errors included.
bool format_simple(lua_State* L, std::string_view format, const lua::Rest& args, std::string& out) {
  out.clear();
  int next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool left = i < format.size() && format[i] == '-';
    if (left) ++i;
    if (i < format.size() && format[i] == '0') return false;  // the zero flag
    int width = two_digits(format, i);
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = two_digits(format, i);
      if (precision < 0) return false;
    }
    if (i == format.size()) return false;
    char c = format[i++];
    if (next == args.count) return false;
    int index = args.first + next++;
    std::string_view piece;
    char buf[512];  // 309 digits, a sign, the point and 99 decimals at most
    if (c == 's') {
      if (precision >= 0 || lua_type(L, index) != LUA_TSTRING) return false;
      std::size_t n = 0;
      const char* text = lua_tolstring(L, index, &n);
      piece = {text, n};
    } else {
      if (lua_type(L, index) != LUA_TNUMBER) return false;
      double v = lua_tonumber(L, index);
      std::to_chars_result r;
      if (c == 'd' || c == 'i') {
        if (precision >= 0 || !(std::fabs(v) <= 9007199254740992.0) || v != std::trunc(v))
          return false;
        r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
      } else if (c == 'f') {
        if (precision < 0) precision = 6;
        if (!std::isfinite(v)) return false;
        // string.format rounds a value exactly halfway away from zero, to_chars to even. Halfway
        // at this precision means exactly precision + 1 binary places (scaling by 2 is exact).
        auto whole = [](double x) { return x == std::trunc(x); };
        if (std::fabs(v) < 9007199254740992.0 && whole(std::ldexp(v, precision + 1)) &&
            !whole(std::ldexp(v, precision)))
          return false;
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
      } else {
        return false;
      }
      if (r.ec != std::errc()) return false;
      piece = {buf, r.ptr};
    }
    std::size_t pad = width > 0 && piece.size() < static_cast<std::size_t>(width)
                          ? static_cast<std::size_t>(width) - piece.size()
                          : 0;
    if (!left) out.append(pad, ' ');
    out.append(piece);
    if (left) out.append(pad, ' ');
  }
  return true;
}

// The caller holds the StdoutLock, so the stream's own lock is not taken again per piece.
void write_locked(std::string_view text) {
  std::size_t written = fwrite_unlocked(text.data(), 1, text.size(), stdout);
  if (written != text.size() || ferror_unlocked(stdout)) clearerr_unlocked(stdout);
}

}  // namespace

void write_stdout_line(std::string_view text) {
  if (g_capture) {
    g_capture->text_.append(text);
    g_capture->text_ += '\n';
    return;
  }
  StdoutLock lock;
  write_locked(text);
  if (putc_unlocked('\n', stdout) == EOF || ferror_unlocked(stdout)) clearerr_unlocked(stdout);
}

void write_stdout(std::string_view text) {
  if (g_capture) {
    g_capture->text_.append(text);
    return;
  }
  StdoutLock lock;
  write_locked(text);
}

OutputCapture::OutputCapture() : previous_(g_capture) { g_capture = this; }
OutputCapture::~OutputCapture() { g_capture = previous_; }

std::string OutputCapture::take() { return std::exchange(text_, std::string()); }

lua::Ret<> ConPrintf(lua::Context& cx, std::string_view format, lua::Rest args) {
  lua_State* L = cx.state();
  if (!lua_checkstack(L, args.count + 4))
    return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  int base = lua_gettop(L);
  Missing missing;
  int extra = 1;
  if (push_plain_string_format(L)) {
    // The library's own function: the common formats are written here, without a Lua call and a
    // fresh Lua string per line.
    lua_CFunction own = library_string_format();
    if (own && lua_tocfunction(L, -1) == own) {
      thread_local std::string line;
      if (format_simple(L, format, args, line)) {
        lua_settop(L, base);
        std::string cause;
        if (auto bad = lua::utf8_error(line))
          cause = lua::conversion_cause("string", "String", *bad);
        else
          write_stdout_line(line);
        // One long line keeps no lasting memory.
        if (line.capacity() > 65536) std::string().swap(line);
        if (!cause.empty()) return std::unexpected(lua::Failure(std::move(cause)));
        return {};
      }
    }
  } else {
    push_format_call(L);
    lua_pushlightuserdata(L, &missing);
    extra = 2;
  }
  // The conversion left the format as a string in its slot: passing that slot on spares
  // interning the same bytes again.
  if (lua_type(L, 1) == LUA_TSTRING && lua_tostring(L, 1) == format.data())
    lua_pushvalue(L, 1);
  else
    lua_pushlstring(L, format.data(), format.size());
  for (int i = 0; i < args.count; ++i) lua_pushvalue(L, args.first + i);
  if (auto called = cx.call(args.count + extra, 1); !called) return std::unexpected(called.error());
  std::string cause;
  if (missing.found) {
    cause = lua::conversion_cause(missing.found, missing.expected, "");
  } else {
    // Written while the result still sits on the stack, so no copy is needed.
    auto text = lua::convert<std::string_view>(L, base + 1);
    if (text)
      write_stdout_line(*text);
    else
      cause = std::move(text.error());
  }
  lua_settop(L, base);
  if (!cause.empty()) return std::unexpected(lua::Failure(std::move(cause)));
  return {};
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[512];  // the longest fixed form of a double is about 330 characters
  std::to_chars_result r;
  if (lua::is_integer_number(value))
    r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
  else
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

constexpr int kMaxDepth = 64;

class TablePrinter {
 public:
  TablePrinter(lua::Context& cx, bool recursive) : cx_(cx), L_(cx.state()), recursive_(recursive) {}

  // Writes the table at `index` as a block; `line` already holds what goes before its "{".
  lua::Ret<> block(int index, std::size_t indent, int depth) {
    line_ += "{\n";
    flush_line();
    if (!lua_checkstack(L_, 8)) return std::unexpected(lua::Failure(std::string(lua::kStackError)));
    open_.push_back(lua_topointer(L_, index));
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      int value = lua_gettop(L_);
      int key = value - 1;
      line_.assign(indent + 2, ' ');
      if (auto r = quoted_or_text(key); !r) return r;
      line_ += " = ";
      if (recursive_ && lua_type(L_, value) == LUA_TTABLE && depth < kMaxDepth &&
          std::find(open_.begin(), open_.end(), lua_topointer(L_, value)) == open_.end()) {
        if (auto r = block(value, indent + 2, depth + 1); !r) return r;
      } else {
        if (auto r = quoted_or_text(value); !r) return r;
        line_ += '\n';
        flush_line();
      }
      lua_settop(L_, key);
    }
    open_.pop_back();
    line_.assign(indent, ' ');
    line_ += "}\n";
    flush_line();
    return {};
  }

 private:
  void flush_line() {
    write_stdout(line_);
    line_.clear();
  }

  lua::Ret<> append_utf8(std::string_view s) {
    if (auto fault = lua::utf8_error(s)) return std::unexpected(lua::Failure(*fault));
    line_ += s;
    return {};
  }

  // A string between double quotes, anything else in its text form. Never converts a number in
  // place: that would confuse lua_next.
  lua::Ret<> quoted_or_text(int index) {
    if (lua_type(L_, index) != LUA_TSTRING) return text(index);
    std::size_t n = 0;
    const char* s = lua_tolstring(L_, index, &n);
    line_ += '"';
    if (auto r = append_utf8({s, n}); !r) return r;
    line_ += '"';
    return {};
  }

  lua::Ret<> text(int index) {
    switch (lua_type(L_, index)) {
      case LUA_TBOOLEAN: line_ += lua_toboolean(L_, index) ? "true" : "false"; return {};
      case LUA_TNUMBER: line_ += number_text(lua_tonumber(L_, index)); return {};
      default: break;
    }
    if (luaL_getmetafield(L_, index, "__tostring")) {
      lua_pushvalue(L_, index);
      if (auto r = cx_.call(1, 1); !r) return r;
      if (lua_type(L_, -1) != LUA_TSTRING) {
        lua_pop(L_, 1);
        return std::unexpected(lua::Failure("'__tostring' must return a string"));
      }
      std::size_t n = 0;
      const char* s = lua_tolstring(L_, -1, &n);
      auto r = append_utf8({s, n});
      lua_pop(L_, 1);
      return r;
    }
    const void* address = lua_topointer(L_, index);
    if (lua_type(L_, index) == LUA_TLIGHTUSERDATA) {
      if (!lua_touserdata(L_, index)) {
        line_ += "null";
        return {};
      }
      lua_pushfstring(L_, "lightuserdata: %p", address);
    } else {
      const char* name = luaL_typename(L_, index);
      int has_name = luaL_getmetafield(L_, index, "__name");
      if (has_name && lua_type(L_, -1) == LUA_TSTRING) name = lua_tostring(L_, -1);
      lua_pushfstring(L_, "%s: %p", name, address);
      if (has_name) lua_remove(L_, -2);
    }
    std::size_t n = 0;
    const char* s = lua_tolstring(L_, -1, &n);
    auto r = append_utf8({s, n});
    lua_pop(L_, 1);
    return r;
  }

  lua::Context& cx_;
  lua_State* L_;
  bool recursive_;
  std::vector<const void*> open_;  // the tables being written, outermost first
  std::string line_;
};

}  // namespace

lua::Ret<> ConPrintTable(lua::Context& cx, lua::Table table, std::optional<bool> second) {
  StdoutLock lock;
  TablePrinter printer(cx, second.has_value() && !*second);
  return printer.block(table.index, 0, 1);
}

lua::Ret<> ConExecute(std::string_view) { return {}; }
lua::Ret<> ConClear() { return {}; }

}  // namespace ostrafel::kvx::api
