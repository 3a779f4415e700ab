/*
 * Tests the zip reader against archives made by Info-ZIP and Python's zipfile, and against
 * byte-built fixtures from build_zip. It covers listing, ZIP64 values, damage messages, size and
 * checksum limits, and entry readers that share one file. Each test writes bytes into a TempDir,
 * opens them with open_path (ArchiveFile::open, then read_central_directory) and reads entries
 * through read_entry. read_entry turns open and read failures into strings starting "OPEN ERROR: "
 * and "ERROR: ", so one EXPECT_EQ compares either the data or the message. open_bytes always
 * reuses one file name, so each call replaces the last fixture.
 */
#include "kvx/modules/luazip/zip_reader.hpp"

#include <gtest/gtest.h>

#include "kvx/modules/luazip/zip_fixtures.hpp"
#include "support/heap.hpp"

namespace ostrafel::zip {
namespace {

using testing::build_zip;
using testing::FixtureArchive;
using testing::FixtureEntry;
using testing::TempDir;
using testing::write_file;
using testing::zip64_extra;

// An open failure is passed on with its system text, which OpenFailuresCarryTheSystemText checks.
Result<Archive> open_path(const std::string& path) {
  auto file = ArchiveFile::open(path);
  if (!file) return fail(file.error());
  return read_central_directory(std::move(*file));
}

// The fixed name means an archive still open on it sees later writes, which the cut-stored-entry
// case relies on.
Result<Archive> open_bytes(const TempDir& dir, const std::string& bytes) {
  write_file(dir / "fixture.zip", bytes);
  return open_path(dir / "fixture.zip");
}

// Reads the whole entry in chunks of the given size; the error message on failure.
std::string read_all(EntryReader& reader, std::size_t chunk = 4096) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    // A count of 0 marks the end; an error ends the loop with its message, dropping what was read
    // so far.
    auto n = reader.read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
    if (!n) return "ERROR: " + n.error().message();
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// Open failures get their own prefix, so tests can tell them from read failures.
std::string read_entry(const Archive& archive, std::size_t index, std::size_t chunk = 4096) {
  auto reader = open_entry(archive, index);
  if (!reader) return "OPEN ERROR: " + reader.error().message();
  return read_all(*reader, chunk);
}

// Seeded pseudo-random text from twelve symbols, repeatable for a seed and compressible but not
// trivially so. The top byte of the generator is used because its low bits repeat quickly.
std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>("abcdefghij \n"[(x >> 24) % 12]);
  }
  return s;
}

// Builds three archives from the same two files: stored (-0), deflated (-9, also recursing into
// sub), and forced ZIP64 (-fz). The deflated one therefore holds four entries: text.txt,
// empty.txt, sub/ and sub/copy.txt.
TEST(ZipReaderRealTools, InfoZipStoredDeflatedAndZip64) {
  TempDir dir;
  const std::string text = pattern_bytes(200000, 1);
  write_file(dir / "text.txt", text);
  write_file(dir / "empty.txt", "");
  ASSERT_TRUE(run_in(dir, "mkdir sub && cp text.txt sub/copy.txt"));
  ASSERT_TRUE(run_in(dir, "zip -q -0 stored.zip text.txt empty.txt"));
  ASSERT_TRUE(run_in(dir, "zip -q -9 -r deflated.zip text.txt empty.txt sub"));
  ASSERT_TRUE(run_in(dir, "zip -q -fz zip64.zip text.txt empty.txt"));

  for (const char* name : {"stored.zip", "deflated.zip", "zip64.zip"}) {
    SCOPED_TRACE(name);
    auto archive = open_path(dir / name);
    ASSERT_TRUE(archive) << archive.error().message();
    ASSERT_GE(archive->entries.size(), 2u);
    EXPECT_EQ(archive->entries[0].name, "text.txt");
    EXPECT_EQ(archive->entries[0].uncompressed_size, text.size());
    EXPECT_EQ(read_entry(*archive, 0), text);
    EXPECT_EQ(read_entry(*archive, 0, 7), text);  // odd chunk sizes cross every buffer edge
    EXPECT_EQ(read_entry(*archive, 1), "");
  }
  // Entry 2 is the directory record "sub/", which reads as empty.
  auto deflated = open_path(dir / "deflated.zip");
  ASSERT_TRUE(deflated);
  ASSERT_EQ(deflated->entries.size(), 4u);
  EXPECT_EQ(deflated->entries[0].method_kind, Method::Deflated);
  EXPECT_EQ(deflated->entries[2].name, "sub/");
  EXPECT_EQ(read_entry(*deflated, 2), "");
  EXPECT_EQ(read_entry(*deflated, 3), text);
  // The forced archive really goes through the ZIP64 records.
  EXPECT_NE(testing::read_file(dir / "zip64.zip").find(std::string("PK\x06\x06", 4)),
            std::string::npos);
}

// a.txt is encrypted with a password and b.txt added plain; "secret text\n" is 12 bytes.
TEST(ZipReaderRealTools, LongestCommentAndEncryptedEntry) {
  TempDir dir;
  write_file(dir / "a.txt", "secret text\n");
  write_file(dir / "b.txt", "plain text\n");
  ASSERT_TRUE(run_in(dir, "zip -q -P pw enc.zip a.txt && zip -q enc.zip b.txt"));
  // Info-ZIP cuts comments read from a pipe short, so the longest one is set through zipfile.
  ASSERT_TRUE(run_in(dir, "zip -q commented.zip b.txt"));
  // The comment is 4 + 65531 = 65535 bytes, the largest the 16-bit length allows. It starts with
  // the EOCD signature, so the search meets a candidate inside the comment that does not end the
  // file and must pass it over.
  ASSERT_TRUE(run_python(dir, R"(
import zipfile
with zipfile.ZipFile('commented.zip', 'a') as z:
    z.comment = b'PK\x05\x06' + b'c' * 65531
)"));
  auto commented = open_path(dir / "commented.zip");
  ASSERT_TRUE(commented) << commented.error().message();
  EXPECT_EQ(read_entry(*commented, 0), "plain text\n");

  // Bytes after the comment: the record no longer ends the file.
  std::string bytes = testing::read_file(dir / "commented.zip");
  // One trailing byte leaves no candidate whose comment reaches exactly to the end.
  auto appended = open_bytes(dir, bytes + "x");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "EOCD not found");

  auto enc = open_path(dir / "enc.zip");
  ASSERT_TRUE(enc) << enc.error().message();
  ASSERT_EQ(enc->entries.size(), 2u);
  EXPECT_EQ(enc->entries[0].name, "a.txt");
  EXPECT_EQ(enc->entries[0].uncompressed_size, 12u);
  auto reader = open_entry(*enc, 0);
  // The encrypted entry is still listed with its size; only opening it fails.
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message(), "encrypted entries are not supported");
  EXPECT_EQ(read_entry(*enc, 1), "plain text\n");
}

// 65535 entries give counts of 0xFFFF, which look saturated yet come with no ZIP64 records, and
// 65534 sits just below. forced.zip writes ZIP64 extras for small entries, and dup.zip repeats a
// name; zipfile's duplicate-name warning is silenced.
TEST(ZipReaderRealTools, PythonManyEntriesForcedZip64AndDuplicates) {
  TempDir dir;
  ASSERT_TRUE(run_python(dir, R"(
import io, zipfile, warnings
warnings.simplefilter('ignore')
# Exactly 65535 entries: zipfile writes 0xFFFF counts and no ZIP64 records.
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_STORED) as z:
    for i in range(65535):
        z.writestr(zipfile.ZipInfo('f%d' % i), str(i))
open('many65535.zip', 'wb').write(buffer.getvalue())
with zipfile.ZipFile('forced.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(3):
        with z.open('small%d' % i, 'w', force_zip64=True) as f:
            f.write(b'data %d' % i * 100)
with zipfile.ZipFile('dup.zip', 'w') as z:
    z.writestr('same', b'first')
    z.writestr('other', b'middle')
    z.writestr('same', b'second')
)"));
  FixtureArchive many;
  for (int i = 0; i < 65534; ++i)
    many.entries.push_back({.name = "f" + std::to_string(i), .data = std::to_string(i)});
  write_file(dir / "many65534.zip", build_zip(many));
  // Reading the last entry of each shows every directory record was parsed.
  for (std::size_t count : {65534u, 65535u}) {
    auto archive = open_path(dir / ("many" + std::to_string(count) + ".zip"));
    ASSERT_TRUE(archive) << count << ": " << archive.error().message();
    ASSERT_EQ(archive->entries.size(), count);
    EXPECT_EQ(archive->entries[count - 1].name, "f" + std::to_string(count - 1));
    EXPECT_EQ(read_entry(*archive, count - 1), std::to_string(count - 1));
  }
  auto forced = open_path(dir / "forced.zip");
  ASSERT_TRUE(forced) << forced.error().message();
  ASSERT_EQ(forced->entries.size(), 3u);
  std::string expected;
  // "data %d" % i is formatted before the * 100, so entry 2 holds "data 2" a hundred times.
  for (int i = 0; i < 100; ++i) expected += "data 2";
  EXPECT_EQ(read_entry(*forced, 2), expected);

  // Duplicates are all kept in directory order, each with its own data.
  auto dup = open_path(dir / "dup.zip");
  ASSERT_TRUE(dup);
  ASSERT_EQ(dup->entries.size(), 3u);
  EXPECT_EQ(dup->entries[0].name, "same");
  EXPECT_EQ(dup->entries[2].name, "same");
  EXPECT_EQ(read_entry(*dup, 0), "first");
  EXPECT_EQ(read_entry(*dup, 2), "second");
}

TEST(ZipReaderDirectory, Zip64ValuesComeFromTheExtraFieldInOrder) {
  TempDir dir;
  // Only the offset saturated: its value is the first 8 bytes of the field.
  FixtureEntry offset_only{.name = "a", .data = "alpha"};
  // Only the offset is saturated, so the single value 0 in the ZIP64 field is the local header
  // offset.
  offset_only.offset = 0xFFFFFFFF;
  offset_only.cd_extra = zip64_extra({0});
  // Both sizes and the disk saturated: uncompressed, compressed, then the disk.
  FixtureEntry sizes{.name = "b", .data = "bravo", .method = 8};
  std::string deflated = testing::raw_deflate("bravo");
  sizes.uncompressed_size = 0xFFFFFFFF;
  sizes.compressed_size = 0xFFFFFFFF;
  sizes.disk = 0xFFFF;
  // A foreign field (tag 0x9999, length 2, "zz") comes first and must be skipped. The ZIP64 field
  // then holds 5, the deflated length and disk 0.
  sizes.cd_extra = std::string("\x99\x99\x02\x00zz", 6) + zip64_extra({5, deflated.size()}, 0);
  // zip64 adds a ZIP64 record carrying 100 bytes of extensible data after its fixed fields.
  FixtureArchive a{
      .entries = {offset_only, sizes}, .zip64 = true, .zip64_extensible = std::string(100, 'e')};
  auto archive = open_bytes(dir, build_zip(a));
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(archive->entries[0].local_header_offset, 0u);
  EXPECT_EQ(archive->entries[1].uncompressed_size, 5u);
  EXPECT_EQ(archive->entries[1].compressed_size, deflated.size());
  EXPECT_EQ(read_entry(*archive, 0), "alpha");
  EXPECT_EQ(read_entry(*archive, 1), "bravo");
}

// A directory whose headers are mostly empty extra fields: what the open keeps stays well below
// the directory's own size, and a ZIP64 field behind the empty ones is still found.
TEST(ZipReaderDirectory, ManyEmptyExtraFieldsAreNotKept) {
  TempDir dir;
  // 2000 entries, each with 500 empty 4-byte fields: about 2000 bytes of extra per central header,
  // about 4.1 MB of directory in all.
  constexpr std::size_t kEntries = 2000;
  constexpr std::size_t kEmptyFields = 500;
  std::string empties;
  for (std::size_t i = 0; i < kEmptyFields; ++i) empties += std::string("\x7a\x7a\x00\x00", 4);
  FixtureArchive a;
  for (std::size_t i = 0; i < kEntries; ++i) {
    // 10000 + i gives five digits, and dropping the first leaves four, so every name is five
    // bytes, e.g. "e0007".
    FixtureEntry e{.name = "e" + std::to_string(10000 + i).substr(1), .data = "x"};
    e.cd_extra = empties;
    // Every hundredth entry, counting from 7, gets a saturated offset; its real value i × 36 sits
    // in a ZIP64 field behind the 500 empty ones.
    if (i % 100 == 7) {
      e.offset = 0xFFFFFFFF;  // every local header is 30 + 5 + 1 bytes
      *e.cd_extra += zip64_extra({i * 36});
    }
    a.entries.push_back(std::move(e));
  }
  std::size_t cd_size = 0;
  {
    const std::string bytes = build_zip(a);
    write_file(dir / "extra.zip", bytes);
    // The directory size is the file minus 2000 local records of 36 bytes and the 22-byte EOCD,
    // which has no comment and no ZIP64 records here.
    cd_size = bytes.size() - kEntries * 36 - 22;
  }
  // The fixture is released before the baseline, so its memory doesn't mask what the open
  // allocates.
  a = {};

  const std::size_t before = ostrafel::testing::heap_in_use();
  auto archive = open_path(dir / "extra.zip");
  const std::size_t after = ostrafel::testing::heap_in_use();
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_EQ(archive->entries.size(), kEntries);
  // Clamped to 0 in case the heap shrank during the open.
  const std::size_t kept = after > before ? after - before : 0;
  EXPECT_LT(kept, 2 * cd_size) << "kept " << kept << " bytes of a " << cd_size << "-byte directory";
  EXPECT_EQ(archive->entries[1007].name, "e1007");
  // 1007 % 100 == 7, so this offset came from the ZIP64 field: 1007 × 36 = 36252.
  EXPECT_EQ(archive->entries[1007].local_header_offset, 1007u * 36);
  EXPECT_EQ(read_entry(*archive, 1007), "x");
}

TEST(ZipReaderDirectory, SignatureNearestTheEndThatEndsTheFileWins) {
  TempDir dir;
  // A comment that holds a complete fake record of its own, which also ends at the end.
  FixtureArchive fake{.entries = {{.name = "x", .data = "y"}}};
  // A complete 22-byte EOCD: signature, twelve zero bytes, an offset of 0xFFFFFFFF and comment
  // length 0. It ends exactly at the end of the file.
  std::string inner;
  testing::put32(inner, 0x06054b50);
  inner += std::string(12, '\0');
  testing::put32(inner, 0xFFFFFFFF);  // offset: would fail if chosen
  testing::put16(inner, 0);
  fake.comment = inner;
  auto archive = open_bytes(dir, build_zip(fake));
  ASSERT_FALSE(archive);
  // The inner record's saturated offset sends the reader looking for a ZIP64 record that isn't
  // there.
  EXPECT_EQ(archive.error().message(), "missing EOCD64");  // the inner record won

  // The same bytes as a comment with a trailing byte: the inner candidate no longer ends the
  // file, so the real record is taken.
  fake.comment = inner + "!";
  // The inner record's comment length of 0 now leaves one byte after it, while the real record's
  // length of 23 covers everything.
  archive = open_bytes(dir, build_zip(fake));
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(read_entry(*archive, 0), "y");

  FixtureArchive empty;
  // An archive of just the 22-byte EOCD lists no entries, and any index is not found.
  archive = open_bytes(dir, build_zip(empty));
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->entries.empty());
  EXPECT_EQ(open_entry(*archive, 0).error().message(), "entry not found");
}

struct DamageCase {
  const char* what;
  std::function<std::string()> bytes;
  std::string message;
  // When false, the error is expected from reading the directory itself.
  bool at_open_entry = false;  // the directory reads; opening entry 0 fails
};

FixtureArchive one(FixtureEntry e) { return FixtureArchive{.entries = {std::move(e)}}; }

// Every case starts from a stored 12-byte "hello, world" entry. with copies it and applies one
// change; archive_with does the same to a one-entry archive.
std::vector<DamageCase> damage_cases() {
  FixtureEntry good{.name = "file.txt", .data = "hello, world"};
  auto with = [good](auto change) {
    FixtureEntry e = good;
    change(e);
    return e;
  };
  auto archive_with = [good](auto change) {
    FixtureArchive a = one(good);
    change(a);
    return a;
  };
  return {
      {"empty file", [] { return std::string(); }, "EOCD not found"},
      {"21 bytes", [] { return std::string(21, 'P'); }, "EOCD not found"},
      {"text file", [] { return std::string(5000, 't'); }, "EOCD not found"},
      {"locator points at garbage",
       [=] {
         return build_zip(archive_with([](auto& a) {
           a.zip64 = true;
           // The locator points at the real record, but its signature is wrong.
           a.zip64_signature = 1;
         }));
       },
       "Invalid EOCD64 magic number"},
      {"zip64 record past the end",
       [=] {
         return build_zip(archive_with([](auto& a) {
           a.zip64 = true;
           a.zip64_record_offset = 1u << 30;
         }));
       },
       "failed to fill whole buffer"},
      {"huge extensible data",
       [=] {
         return build_zip(archive_with([](auto& a) {
           a.zip64 = true;
           // A record size near 2^64 asks for far more extensible data than the file has.
           a.zip64_record_size = ~0ull - 7;
         }));
       },
       "failed to fill whole buffer"},
      {"saturated offset without zip64",
       [=] { return build_zip(archive_with([](auto& a) { a.eocd_cd_offset = 0xFFFFFFFF; })); },
       "missing EOCD64"},
      {"disk number 1", [=] { return build_zip(archive_with([](auto& a) { a.eocd_disk = 1; })); },
       "split archives are not supported"},
      {"entries on disk differ",
       [=] { return build_zip(archive_with([](auto& a) { a.eocd_total = 2; })); },
       "split archives are not supported"},
      {"locator with two disks",
       [=] {
         return build_zip(archive_with([](auto& a) {
           a.zip64 = true;
           a.locator_disks = 2;
         }));
       },
       "split archives are not supported"},
      {"entry on disk 1", [=] { return build_zip(one(with([](auto& e) { e.disk = 1; }))); },
       "split archives are not supported"},
      {"offset plus size overflows",
       [=] {
         return build_zip(archive_with([](auto& a) {
           a.zip64 = true;
           // The directory offset plus a size of ~0 wraps around 64 bits.
           a.zip64_cd_size = ~0ull;
         }));
       },
       "central directory too big"},
      {"more entries than the directory holds",
       [=] {
         FixtureArchive a = archive_with([](auto&) {});
         a.entries.push_back(a.entries[0]);
         // Two entries cannot fit in 10 bytes of directory; each central header needs at least 46.
         a.eocd_cd_size = 10;
         return build_zip(a);
       },
       "invalid number of entries"},
      {"count runs into the end record",
       [=] {
         return build_zip(archive_with([](auto& a) {
           a.eocd_entries = 2;
           // The count says 2, but only one header exists, so the second read starts at the EOCD.
           // Without the 40-byte comment, fewer than 46 bytes would be left there, and the read
           // would fail as short instead of on the magic number.
           a.comment = std::string(40, 'c');
         }));
       },
       "Invalid CDFH magic number"},
      {"directory offset at the end",
       [=] {
         std::string z = build_zip(one(good));
         FixtureArchive a = one(good);
         // Both archives have the same size, so the offset lands 10 bytes before the end, too few
         // for a central header.
         a.eocd_cd_offset = z.size() - 10;
         return build_zip(a);
       },
       "failed to fill whole buffer"},
      {"extra field length 3",
       [=] { return build_zip(one(with([](auto& e) { e.cd_extra = "abc"; }))); },
       "truncated ZIP extra field"},
      {"extra field data too long",
       [=] {
         return build_zip(one(
             with([](auto& e) { e.cd_extra = std::string("\x01\x02\x0a\x00", 4) + "123456"; })));
       },
       "ZIP extra field data exceeds remaining length"},
      {"saturated size, no extra",
       [=] { return build_zip(one(with([](auto& e) { e.uncompressed_size = 0xFFFFFFFF; }))); },
       "ZIP64 extra field missing"},
      {"saturated size, other extra",
       [=] {
         return build_zip(one(with([](auto& e) {
           e.uncompressed_size = 0xFFFFFFFF;
           e.cd_extra = std::string("\x02\x00\x00\x00", 4);
         })));
       },
       "ZIP64 extra field missing"},
      {"zip64 field too short",
       [=] {
         return build_zip(one(with([](auto& e) {
           e.uncompressed_size = 0xFFFFFFFF;
           e.compressed_size = 0xFFFFFFFF;
           // Two sizes are saturated, but the field holds only one 8-byte value.
           e.cd_extra = zip64_extra({12});
         })));
       },
       "truncated extra field"},
      {"encrypted flag", [=] { return build_zip(one(with([](auto& e) { e.flags = 0x0001; }))); },
       "encrypted entries are not supported", true},
      {"strong encryption flag",
       [=] { return build_zip(one(with([](auto& e) { e.flags = 0x0040; }))); },
       "encrypted entries are not supported", true},
      {"method 12", [=] { return build_zip(one(with([](auto& e) { e.method = 12; }))); },
       "unsupported compression method 12", true},
      {"stored sizes differ",
       [=] { return build_zip(one(with([](auto& e) { e.compressed_size = 11; }))); },
       "uncompressed entry has mismatched sizes", true},
      {"local header signature",
       [=] { return build_zip(one(with([](auto& e) { e.lfh_signature = 7; }))); },
       "Invalid LFH magic number", true},
      {"local header past the end",
       [=] { return build_zip(one(with([](auto& e) { e.offset = 0xFFFFFFF0; }))); },
       "failed to fill whole buffer", true},
  };
}

TEST(ZipReaderDamage, EachFailureHasItsMessage) {
  TempDir dir;
  for (const DamageCase& c : damage_cases()) {
    SCOPED_TRACE(c.what);
    auto archive = open_bytes(dir, c.bytes());
    if (!c.at_open_entry) {
      ASSERT_FALSE(archive);
      EXPECT_EQ(archive.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(archive) << archive.error().message();
    ASSERT_EQ(archive->entries.size(), 1u);  // listed, fails only on open
    EXPECT_EQ(archive->entries[0].name, "file.txt");
    // Failures at open time must leave the entry listed with its name, failing only when it is
    // read.
    EXPECT_EQ(read_entry(*archive, 0), "OPEN ERROR: " + c.message);
  }
}

TEST(ZipReaderDamage, ReadsAreHeldToTheDeclaredSizeAndChecksum) {
  TempDir dir;
  const std::string data = pattern_bytes(100000, 7);
  struct Case {
    const char* what;
    FixtureEntry entry;
    std::string expected;
  };
  // Each case changes one field of a 100000-byte deflated entry.
  auto deflated = [&](auto change) {
    FixtureEntry e{.name = "d", .data = data, .method = 8};
    change(e);
    return e;
  };
  std::string full = testing::raw_deflate(data);
  std::vector<Case> cases = {
      {"one byte more", deflated([&](auto& e) { e.uncompressed_size = data.size() - 1; }),
       "ERROR: entry is larger than declared"},
      {"one byte less", deflated([&](auto& e) { e.uncompressed_size = data.size() + 1; }),
       "ERROR: entry is smaller than declared"},
      {"garbage stream", deflated([&](auto& e) { e.payload = std::string(64, '\xff'); }),
       "ERROR: corrupt deflate stream"},
      {"cut stream", deflated([&](auto& e) { e.payload = full.substr(0, full.size() / 2); }),
       "ERROR: incomplete deflate stream"},
      {"empty stream", deflated([&](auto& e) { e.payload = ""; }),
       "ERROR: incomplete deflate stream"},
      {"wrong crc, deflated", deflated([&](auto& e) { e.crc = testing::crc_of(data) ^ 1; }),
       std::string("ERROR: ") + kCrcMismatch},
      {"wrong crc, stored", FixtureEntry{.name = "s", .data = data, .crc = 1},
       std::string("ERROR: ") + kCrcMismatch},
      {"wrong crc, empty", FixtureEntry{.name = "e", .data = "", .crc = 1},
       std::string("ERROR: ") + kCrcMismatch},
      {"bytes after the final block are ignored",
       deflated([&](auto& e) { e.payload = full + "trailing"; }), data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = open_bytes(dir, build_zip(one(c.entry)));
    ASSERT_TRUE(archive) << archive.error().message();
    // The result must not depend on the caller's chunk size, from one large buffer down to 1000
    // bytes.
    for (std::size_t chunk : {1u << 20, 4096u, 1000u}) {
      EXPECT_EQ(read_entry(*archive, 0, chunk), c.expected) << "chunk " << chunk;
    }
  }

  // A stored entry whose data is cut by the end of the file.
  std::string bytes = build_zip(one(FixtureEntry{.name = "s", .data = data}));
  // The 30-byte local header, the 1-byte name and 50 of the 100000 data bytes.
  std::string cut = bytes.substr(0, 30 + 1 + 50);
  auto archive = open_bytes(dir, bytes);
  ASSERT_TRUE(archive);
  write_file(dir / "fixture.zip", cut);  // the open file sees the shorter contents
  EXPECT_EQ(read_entry(*archive, 0), "ERROR: entry is smaller than declared");
}

TEST(ZipReaderDamage, SizeHintIsBoundByTheFileNotByTheDirectory) {
  TempDir dir;
  // 2^50 is far beyond the 3 real bytes and the whole file.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 50;
  struct Case {
    const char* what;
    FixtureEntry entry;
  };
  auto lying = [&](std::uint16_t method) {
    FixtureEntry e{.name = "x", .data = "abc", .method = method};
    e.uncompressed_size = 0xFFFFFFFF;
    e.compressed_size = 0xFFFFFFFF;
    e.cd_extra = zip64_extra({kHuge, kHuge});
    return e;
  };
  FixtureEntry stored32{.name = "x", .data = "abc"};
  // 0xFFFFFFF0 stays just under saturation, so these sizes are used as they stand, with no ZIP64
  // field.
  stored32.uncompressed_size = 0xFFFFFFF0;
  stored32.compressed_size = 0xFFFFFFF0;
  const std::vector<Case> cases = {
      {"stored, 32-bit sizes", stored32},
      {"stored, ZIP64 sizes", lying(0)},
      {"deflated, ZIP64 sizes", lying(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = build_zip(one(c.entry));
    auto archive = open_bytes(dir, bytes);
    ASSERT_TRUE(archive) << archive.error().message();
    auto reader = open_entry(*archive, 0);
    ASSERT_TRUE(reader) << reader.error().message();
    // The hint may be large but no more than four times the file, whatever the directory claims.
    EXPECT_LE(reader->size_hint(), 4 * bytes.size());
    EXPECT_EQ(read_all(*reader), "ERROR: entry is smaller than declared");
  }
}

// After a failure, every later read must return the same error again, not 0 or more data.
TEST(ZipReaderDamage, FailuresStayFailed) {
  TempDir dir;
  const std::string data = pattern_bytes(5000, 3);
  FixtureEntry bad_crc{.name = "s", .data = data, .crc = 1};
  auto archive = open_bytes(dir, build_zip(one(bad_crc)));
  ASSERT_TRUE(archive);
  auto reader = open_entry(*archive, 0);
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_all(*reader), std::string("ERROR: ") + kCrcMismatch);
  EXPECT_EQ(read_all(*reader), std::string("ERROR: ") + kCrcMismatch);

  FixtureEntry longer{.name = "d", .data = data, .method = 8};
  longer.uncompressed_size = 10;
  archive = open_bytes(dir, build_zip(one(longer)));
  ASSERT_TRUE(archive);
  reader = open_entry(*archive, 0);
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_all(*reader), "ERROR: entry is larger than declared");
  EXPECT_EQ(read_all(*reader), "ERROR: entry is larger than declared");
}

// Entry 0 deflated, entry 1 stored, both holding data.
Result<Archive> deflated_and_stored(const TempDir& dir, const std::string& data) {
  FixtureArchive a{
      .entries = {{.name = "d", .data = data, .method = 8}, {.name = "s", .data = data}}};
  return open_bytes(dir, build_zip(a));
}

TEST(ZipReaderEntries, ReadersShareTheFileAndOutliveTheArchive) {
  TempDir dir;
  const std::string data = pattern_bytes(150000, 9);
  auto archive = deflated_and_stored(dir, data);
  ASSERT_TRUE(archive);
  for (std::size_t index : {0u, 1u}) {
    SCOPED_TRACE(index);
    // Two readers on one entry, read in turn with an odd 3001-byte buffer, must each keep their
    // own position.
    auto first = open_entry(*archive, index);
    auto second = open_entry(*archive, index);
    ASSERT_TRUE(first && second);
    std::string out1, out2, buffer(3001, '\0');
    auto span = std::as_writable_bytes(std::span(buffer.data(), buffer.size()));
    for (bool more = true; more;) {
      auto n1 = first->read(span);
      ASSERT_TRUE(n1);
      out1.append(buffer.data(), *n1);
      auto n2 = second->read(span);
      ASSERT_TRUE(n2);
      out2.append(buffer.data(), *n2);
      more = *n1 > 0 || *n2 > 0;
    }
    EXPECT_EQ(out1, data);
    EXPECT_EQ(out2, data);
  }

  auto reader = open_entry(*archive, 0);
  ASSERT_TRUE(reader);
  // Replacing the archive with a failed Result destroys it; the reader made before must still hold
  // the file.
  archive = fail("dropped");  // the archive's own reference goes
  EXPECT_EQ(read_all(*reader), data);
  std::byte b;
  // After the end, reads return 0 for a one-byte buffer and for an empty one.
  EXPECT_EQ(*reader->read(std::span(&b, 1)), 0u);
  EXPECT_EQ(*reader->read(std::span(&b, 0)), 0u);
}

// Pieces taken out of the reader's buffer keep their bytes while the reader goes on: refills
// under a held piece go to fresh storage, and read() and take() share one stream.
TEST(ZipReaderEntries, HeldPiecesKeepTheirBytesAcrossRefills) {
  TempDir dir;
  // Three full read-ahead buffers plus a remainder, so the reader refills several times.
  const std::string data = pattern_bytes(3 * EntryReader::kReadAhead + 12345, 5);
  auto archive = deflated_and_stored(dir, data);
  ASSERT_TRUE(archive);
  for (std::size_t index : {0u, 1u}) {
    SCOPED_TRACE(index);
    auto reader = open_entry(*archive, index);
    ASSERT_TRUE(reader);
    struct Held {
      std::size_t at;
      Piece piece;
    };
    std::vector<Held> held;
    std::string buffer(70000, '\0');
    auto span = std::as_writable_bytes(std::span(buffer.data(), buffer.size()));
    std::size_t at = 0;
    // Steps cycle through take(100003), take(kReadAhead + 1) and read() into a 70000-byte buffer,
    // with at tracking the stream position.
    for (int step = 0;; ++step) {
      std::size_t n = 0;
      if (step % 3 == 2) {
        auto got = reader->read(span);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(buffer.substr(0, *got), data.substr(at, *got));
        n = *got;
      } else {
        // More than kReadAhead is cut to it; odd sizes make the rest move to the front.
        auto piece = reader->take(step % 3 == 0 ? 100003 : EntryReader::kReadAhead + 1);
        ASSERT_TRUE(piece) << piece.error().message();
        n = piece->bytes.size();
        if (n > 0) held.push_back({at, std::move(*piece)});
      }
      if (n == 0) break;
      at += n;
    }
    EXPECT_EQ(at, data.size());
    // Pieces are checked only after the whole entry is read, so a refill that overwrote held bytes
    // would show here.
    for (const Held& h : held) {
      std::string_view bytes(reinterpret_cast<const char*>(h.piece.bytes.data()),
                             h.piece.bytes.size());
      EXPECT_EQ(bytes, std::string_view(data).substr(h.at, bytes.size())) << "piece at " << h.at;
    }
  }

  // A piece has exactly its count, fewer only at the end, also where the buffer starts small:
  // a tiny entry, or zeros that inflate far beyond the guess from their compressed size.
  const std::string zeros(2 * EntryReader::kReadAhead, '\0');
  FixtureArchive a{.entries = {{.name = "z", .data = zeros, .method = 8},
                               {.name = "t", .data = "tiny"},
                               {.name = "u", .data = "tiny", .method = 8}}};
  auto small = open_bytes(dir, build_zip(a));
  ASSERT_TRUE(small);
  struct Case {
    std::size_t index;
    std::vector<std::size_t> counts, sizes;
  };
  const std::size_t big = EntryReader::kReadAhead;
  // Zeros: 7, then two full buffers, with big − 7 left for the third take and 0 after. "tiny"
  // stored gives 2, the remaining 2, then 0; deflated gives all 4, then 0.
  for (const Case& c : std::vector<Case>{{0, {7, big, big, big}, {7, big, big - 7, 0}},
                                         {1, {2, 100000, 5}, {2, 2, 0}},
                                         {2, {100000, 1}, {4, 0}}}) {
    SCOPED_TRACE(c.index);
    auto reader = open_entry(*small, c.index);
    ASSERT_TRUE(reader);
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      auto piece = reader->take(c.counts[i]);
      ASSERT_TRUE(piece) << piece.error().message();
      EXPECT_EQ(piece->bytes.size(), c.sizes[i]) << "take " << i;
    }
  }
}

// The message is the system's error text followed by its errno: 2 for a missing file, 21 for a
// directory.
TEST(ZipReaderFiles, OpenFailuresCarryTheSystemText) {
  auto missing = open_path("/nonexistent/ostrafel/archive.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto directory = open_path("/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace ostrafel::zip
