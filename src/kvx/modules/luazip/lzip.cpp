/*
 * Gives Lua read access to zip archives. `open` reads an archive's central directory into a
 * ZipArchiveHandle, whose OpenFile picks an entry by 1-based index or exact name. OpenFile returns
 * a ZipFileHandle around a zip::EntryReader. Both handles keep their object in an optional that
 * Close empties; after that, every other method fails with the handle's closed message. Read takes
 * a non-negative integer count or "*a". Small counts come straight from the reader's read-ahead
 * and larger ones through read_up_to; any other format fails, naming the value it got.
 */
#include "kvx/modules/luazip/lzip.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lua/binding.hpp"
#include "kvx/modules/luazip/zip_reader.hpp"

namespace ostrafel::lzip {

namespace {

namespace lua = ostrafel::lua;

struct ZipArchiveHandle {
  std::optional<zip::Archive> archive;
};

struct ZipFileHandle {
  std::optional<zip::EntryReader> reader;
};

constexpr const char* kArchiveClosed = "zip handle is closed";
constexpr const char* kFileClosed = "zip file handle is closed";
// The smallest first block of a growing result; later blocks double it, so a huge count costs
// only what the entry really holds.
constexpr std::size_t kFirstChunk = 64 * 1024;

// Declared ahead because OpenFile creates file handles before this type's definition further down.
extern const lua::UserType<ZipFileHandle> zip_file_type;

// ---- ZipArchiveHandle

lua::Ret<> archive_close(ZipArchiveHandle& self) {
  self.archive.reset();
  return {};
}

lua::Ret<std::uint64_t> archive_num_files(const ZipArchiveHandle& self) {
  if (!self.archive) return std::unexpected(lua::Failure(kArchiveClosed));
  return self.archive->entries.size();
}

// The entry at a 1-based index, or null outside 1..count.
const zip::Entry* entry_at(const zip::Archive& archive, std::int64_t index) {
  // Example: with three entries, 1 is the first and 3 the last, while 0, -1 and 4 give null. The
  // lower bound is checked first, so the unsigned cast never sees a negative.
  if (index < 1 || static_cast<std::uint64_t>(index) > archive.entries.size()) return nullptr;
  return &archive.entries[static_cast<std::size_t>(index - 1)];
}

// A copy: a finaliser that runs while the result is pushed may close the archive.
lua::Ret<std::optional<std::string>> archive_file_name(const ZipArchiveHandle& self,
                                                       std::int64_t index) {
  if (!self.archive) return std::unexpected(lua::Failure(kArchiveClosed));
  const zip::Entry* entry = entry_at(*self.archive, index);
  // An index outside the entries gives nil rather than a failure; GetFileSize does the same.
  if (!entry) return std::nullopt;
  return entry->name;
}

lua::Ret<std::optional<std::uint64_t>> archive_file_size(const ZipArchiveHandle& self,
                                                         std::int64_t index) {
  if (!self.archive) return std::unexpected(lua::Failure(kArchiveClosed));
  const zip::Entry* entry = entry_at(*self.archive, index);
  if (!entry) return std::nullopt;
  return entry->uncompressed_size;
}

lua::Ret<std::optional<lua::New<ZipFileHandle>>> archive_open_file(const ZipArchiveHandle& self,
                                                                   lua::Context& cx,
                                                                   lua::Value which) {
  if (!self.archive) return std::unexpected(lua::Failure(kArchiveClosed));
  const zip::Archive& archive = *self.archive;
  lua_State* L = cx.state();
  std::size_t index = 0;
  int type = lua_type(L, which.index);
  // Only number-typed integers count as an index: 1.5 is a usage error, and the string "2" is
  // looked up as a file name.
  if (type == LUA_TNUMBER && lua::is_integer_number(lua_tonumber(L, which.index))) {
    const zip::Entry* entry =
        entry_at(archive, static_cast<std::int64_t>(lua_tonumber(L, which.index)));
    // A bad index fails, while an unknown name returns nil below.
    if (!entry) return std::unexpected(lua::Failure("zip:OpenFile(): invalid index"));
    index = static_cast<std::size_t>(entry - archive.entries.data());
  } else if (type == LUA_TSTRING) {
    lua::OwnedString name = lua::own_lua_string(L, which.index);
    // Names are compared byte for byte, and the first match wins if two entries share a name.
    auto it = std::find_if(archive.entries.begin(), archive.entries.end(),
                           [&](const zip::Entry& e) { return e.name == name.view(); });
    if (it == archive.entries.end()) return std::nullopt;
    index = static_cast<std::size_t>(it - archive.entries.begin());
  } else {
    return std::unexpected(lua::Failure("Usage: zip:OpenFile(index) or zip:OpenFile(fileName)"));
  }
  auto reader = zip::open_entry(archive, index);
  if (!reader) return std::unexpected(lua::Failure(reader.error()));
  return lua::New<ZipFileHandle>{zip_file_type, ZipFileHandle{std::move(*reader)}};
}

const lua::UserType<ZipArchiveHandle> zip_archive_type{
    "ZipArchiveHandle",
    {
        lua::exclusive_method<&archive_close>("Close"),
        lua::shared_method<&archive_num_files>("GetNumFiles"),
        lua::shared_method<&archive_file_name>("GetFileName"),
        lua::shared_method<&archive_file_size>("GetFileSize"),
        lua::shared_method<&archive_open_file>("OpenFile"),
    }};

// ---- ZipFileHandle

lua::Ret<> file_close(ZipFileHandle& self) {
  self.reader.reset();
  return {};
}

lua::Ret<std::uint64_t> file_length(ZipFileHandle& self) {
  if (!self.reader) return std::unexpected(lua::Failure(kFileClosed));
  return self.reader->declared_size();
}

// Up to `limit` bytes, fewer only when the entry ends first. The first block is what the file
// can still back (plus one byte, so an exact fit ends without growing); later ones double.
Result<std::string> read_up_to(zip::EntryReader& reader, std::uint64_t limit) {
  std::string out;
  // The hint asks the file for its size; a read within the first block needs no hint.
  std::uint64_t capacity =
      limit <= kFirstChunk
          ? limit
          : std::min(limit, std::max<std::uint64_t>(kFirstChunk, reader.size_hint() + 1));
  // Example for "*a" with a size hint of 100000: the first block is 100001 bytes. The entry fills
  // 100000, the next read into the last byte returns 0, and the loop ends without doubling.
  while (out.size() < limit) {
    const std::size_t have = out.size();
    // The block doubles only once it is full, capped at limit: 64 KiB, then 128 KiB, then 256 KiB.
    if (have == capacity) capacity = std::min<std::uint64_t>(limit, capacity * 2);
    const auto want = static_cast<std::size_t>(capacity - have);
    Result<std::size_t> got;
    // The string is sized for the whole block and then cut back to what the read wrote, so a short
    // read leaves no stray bytes and simply loops for more.
    out.resize_and_overwrite(have + want, [&](char* data, std::size_t) {
      got = reader.read(std::as_writable_bytes(std::span(data + have, want)));
      return have + (got ? *got : 0);
    });
    if (!got) return fail(got.error());
    // A read of zero bytes means the entry has ended.
    if (*got == 0) break;
  }
  return out;
}

// The shortest decimal that reads back as the same value, never in exponent form.
std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buffer[400];
  // Fixed format with no precision gives the shortest text that reads back exactly: 2.5 shows as
  // "2.5" and -1 as "-1".
  auto r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  return std::string(buffer, r.ptr);
}

using ReadResult = std::variant<std::string, lua::SharedBytes>;

lua::Ret<ReadResult> file_read(ZipFileHandle& self, lua::Context& cx, lua::Value format) {
  if (!self.reader) return std::unexpected(lua::Failure(kFileClosed));
  lua_State* L = cx.state();
  std::string shown;
  switch (lua_type(L, format.index)) {
    case LUA_TNUMBER: {
      double n = lua_tonumber(L, format.index);
      // Counts must be whole and non-negative; 2.5 or -1 falls through to the unrecognised-format
      // failure.
      if (lua::is_integer_number(n) && n >= 0) {
        // A zero count returns an empty string without touching the reader.
        if (n == 0) return std::string();
        // A piece that fits the reader's buffer is pushed from there: the one copy LuaJIT makes.
        if (n <= zip::EntryReader::kReadAhead) {
          auto piece = self.reader->take(static_cast<std::size_t>(n));
          if (!piece) return std::unexpected(lua::Failure(piece.error()));
          // The SharedBytes takes over the piece's storage, so the view stays valid while Lua
          // copies it.
          return lua::SharedBytes{
              std::move(piece->storage),
              std::string_view(reinterpret_cast<const char*>(piece->bytes.data()),
                               piece->bytes.size())};
        }
        auto got = read_up_to(*self.reader, static_cast<std::uint64_t>(n));
        if (!got) return std::unexpected(lua::Failure(got.error()));
        return std::move(*got);
      }
      shown = number_text(n);
      break;
    }
    case LUA_TSTRING: {
      lua::OwnedString text = lua::own_lua_string(L, format.index);
      if (text.view() == "*a") {
        // The largest count stands for no limit; read_up_to stops at the entry's end.
        auto got = read_up_to(*self.reader, std::numeric_limits<std::uint64_t>::max());
        if (!got) return std::unexpected(lua::Failure(got.error()));
        return std::move(*got);
      }
      // Only a valid UTF-8 string reaches the message; other bytes get an argument #2 error. A
      // numeric string such as "5" is not a count and ends here as an unrecognised format.
      if (auto bad = lua::utf8_error(text.view())) {
        return std::unexpected(cx.arg_error(2, lua::conversion_cause("string", "str", *bad)));
      }
      shown.assign(text.view());
      break;
    }
    case LUA_TNIL:
    case LUA_TNONE: shown = "nil"; break;
    case LUA_TBOOLEAN: shown = lua_toboolean(L, format.index) ? "true" : "false"; break;
    default: shown = lua::safe_tostring(L, format.index); break;
  }
  return std::unexpected(lua::Failure("zipFile:Read(): unrecognised format: " + shown));
}

const lua::UserType<ZipFileHandle> zip_file_type{"ZipFileHandle",
                                                 {
                                                     lua::exclusive_method<&file_close>("Close"),
                                                     lua::exclusive_method<&file_length>("Length"),
                                                     lua::exclusive_method<&file_read>("Read"),
                                                 }};

// ---- module

lua::Ret<lua::New<ZipArchiveHandle>> lzip_open(std::string_view name) {
  // Each step's error text goes to Lua unchanged, and a handle exists only once the central
  // directory has been read.
  auto path = lua::to_path(name);
  if (!path) return std::unexpected(lua::Failure(path.error()));
  auto file = zip::ArchiveFile::open(path->native());
  if (!file) return std::unexpected(lua::Failure(file.error()));
  auto archive = zip::read_central_directory(std::move(*file));
  if (!archive) return std::unexpected(lua::Failure(archive.error()));
  return lua::New<ZipArchiveHandle>{zip_archive_type, ZipArchiveHandle{std::move(*archive)}};
}

}  // namespace

int lzip_module_open(lua_State* L) {
  lua::new_module(L, {{"open", lua::function<&lzip_open>}});
  return 1;
}

}  // namespace ostrafel::lzip
