// Helpers that make zip fixtures inside the tests: a scratch folder, shell commands for the real
// tools (zip, Python's zipfile), and a byte-level builder for archives that real tools never
// write (damaged records, saturated fields, odd extra fields).
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ostrafel::zip::testing {

// The shared temporary folder, with paths as strings for the zip helpers.
class TempDir : public ostrafel::testing::TempDir {
 public:
  // Gives the joined path as a string, ready for write_file, read_file and the shell command
  // strings.
  std::string operator/(const std::string& name) const { return (path() / name).string(); }
};

// Binary mode with trunc replaces the whole old contents with exactly these bytes.
inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command in dir; true when it exits 0.
inline bool run_in(const TempDir& dir, const std::string& command) {
  // The folder is single-quoted so spaces in it survive, and && runs the command only if the cd
  // worked, so relative names in it resolve inside the folder.
  std::string full = "cd '" + dir.path().string() + "' && " + command;
  return std::system(full.c_str()) == 0;
}

// Every call writes the same script name, so each script replaces the last; the relative name
// works because run_in first changes into the folder.
inline bool run_python(const TempDir& dir, const std::string& script) {
  write_file(dir / "make_fixture.py", script);
  return run_in(dir, "/usr/bin/python3 make_fixture.py");
}

// Negative window bits give a raw deflate stream with no zlib header or checksum, the form zip
// method 8 stores. The buffer is deflateBound plus slack so one Z_FINISH call can finish the
// stream, and it is then cut to total_out.
inline std::string raw_deflate(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// CRC-32 seeded with 0, the checksum zip headers hold; an empty string gives 0.
inline std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Little-endian, low byte first; bits above 16 are dropped, so put16 of 0x12345 writes 0x45 then
// 0x23. Counts or lengths that don't fit a field wrap silently.
inline void put16(std::string& s, std::uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low 16 bits first, keeping the little-endian order of put16.
inline void put32(std::string& s, std::uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
// Low 32 bits first, then the high 32.
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, v & 0xFFFFFFFF);
  put32(s, v >> 32);
}

// One entry as the builder writes it. Every header field can be overridden to damage it.
struct FixtureEntry {
  std::string name;
  std::string data;  // uncompressed
  // 8 makes build_zip deflate data. Any other value stores data as it is but still writes the
  // method number.
  std::uint16_t method = 0;
  // Written unchanged into both the local and the central header.
  std::uint16_t flags = 0;
  // When set, these bytes are written whatever the method, and the real compressed size follows
  // their length.
  std::optional<std::string>
      payload;  // the bytes after the local header (default: data or deflate)
  // Overrides the checksum in both headers; otherwise it is the CRC of data.
  std::optional<std::uint64_t> crc;
  // Changes only the central header; the local header always holds the real payload length.
  std::optional<std::uint64_t> compressed_size;
  // Changes only the central header; the local header always holds data.size().
  std::optional<std::uint64_t> uncompressed_size;
  // The local header offset written in the central header; by default it is where the builder put
  // that header.
  std::optional<std::uint64_t> offset;
  // The central header's disk-number-start field.
  std::optional<std::uint64_t> disk;
  std::optional<std::string> cd_extra;  // raw extra field bytes in the central header
  // A declared extra length that may differ from the bytes of cd_extra actually written.
  std::optional<std::uint64_t> cd_extra_length;
  std::optional<std::uint32_t> cd_signature;
  std::optional<std::uint32_t> lfh_signature;
  // Written into the local header with its true length; there is no override.
  std::string lfh_extra;
};

struct FixtureArchive {
  std::vector<FixtureEntry> entries;
  std::string comment;
  // With zip64 set, the EOCD disk, both counts, the size and the offset are written as 0xFFFF or
  // 0xFFFFFFFF, each unless overridden.
  bool zip64 = false;  // add the ZIP64 record and locator, saturate the EOCD fields
  // Entries on this disk in the EOCD; eocd_total falls back to this value when set, so both change
  // together unless eocd_total is also set.
  std::optional<std::uint64_t> eocd_entries;
  std::optional<std::uint64_t> eocd_total;
  std::optional<std::uint64_t> eocd_disk;
  std::optional<std::uint64_t> eocd_cd_size;
  std::optional<std::uint64_t> eocd_cd_offset;
  // Used for both count fields of the ZIP64 record.
  std::optional<std::uint64_t> zip64_entries;
  std::optional<std::uint64_t> zip64_cd_size;
  std::optional<std::uint64_t> zip64_cd_offset;
  // Where the locator says the ZIP64 record starts.
  std::optional<std::uint64_t> zip64_record_offset;
  // The ZIP64 record's size field, the bytes after that field; by default 44 plus the extensible
  // data.
  std::optional<std::uint64_t> zip64_record_size;
  std::optional<std::uint32_t> zip64_signature;
  // Total disk count in the locator, 1 unless set.
  std::optional<std::uint32_t> locator_disks;
  // Written after the fixed fields of the ZIP64 record.
  std::string zip64_extensible;
};

// Writes each local header and its payload in entry order, noting each header's offset and payload
// length. The central directory is built from those notes, then the optional ZIP64 record and
// locator, then the EOCD and comment. Overrides replace single fields, so headers can disagree
// with each other or with the real layout.
inline std::string build_zip(const FixtureArchive& a) {
  std::string out;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> compressed;
  for (const FixtureEntry& e : a.entries) {
    std::string payload = e.payload ? *e.payload : (e.method == 8 ? raw_deflate(e.data) : e.data);
    offsets.push_back(out.size());
    compressed.push_back(payload.size());
    put32(out, e.lfh_signature.value_or(0x04034b50));
    // Version needed 20; the time and date fields below are zero.
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, 0);
    put32(out, e.crc.value_or(crc_of(e.data)));
    // The local header always has the true sizes, even when the central header's are overridden.
    put32(out, payload.size());
    put32(out, e.data.size());
    put16(out, e.name.size());
    put16(out, e.lfh_extra.size());
    out += e.name;
    out += e.lfh_extra;
    out += payload;
  }
  const std::uint64_t cd_offset = out.size();
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const FixtureEntry& e = a.entries[i];
    std::string extra = e.cd_extra.value_or("");
    put32(out, e.cd_signature.value_or(0x02014b50));
    // Version made by and version needed, both 20.
    put16(out, 20);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, 0);
    put32(out, e.crc.value_or(crc_of(e.data)));
    put32(out, e.compressed_size.value_or(compressed[i]));
    put32(out, e.uncompressed_size.value_or(e.data.size()));
    put16(out, e.name.size());
    put16(out, e.cd_extra_length.value_or(extra.size()));
    // File comment length 0, then the disk number, internal attributes 0, external attributes 0
    // and the local header offset.
    put16(out, 0);
    put16(out, e.disk.value_or(0));
    put16(out, 0);
    put32(out, 0);
    put32(out, e.offset.value_or(offsets[i]));
    out += e.name;
    out += extra;
  }
  // Covers only the central headers; the ZIP64 record and locator come after it.
  const std::uint64_t cd_size = out.size() - cd_offset;
  if (a.zip64) {
    const std::uint64_t record_offset = out.size();
    put32(out, a.zip64_signature.value_or(0x06064b50));
    // 44 is 2 + 2 (versions) + 4 + 4 (disk numbers) + 4 × 8 (two counts, size, offset).
    put64(out, a.zip64_record_size.value_or(44 + a.zip64_extensible.size()));
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, a.zip64_entries.value_or(a.entries.size()));
    put64(out, a.zip64_entries.value_or(a.entries.size()));
    put64(out, a.zip64_cd_size.value_or(cd_size));
    put64(out, a.zip64_cd_offset.value_or(cd_offset));
    out += a.zip64_extensible;
    // The 20-byte locator: signature, disk holding the record (0), the record's offset, total
    // disks.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, a.zip64_record_offset.value_or(record_offset));
    put32(out, a.locator_disks.value_or(1));
  }
  put32(out, 0x06054b50);
  // The disk with the directory's start is 0xFFFF under zip64 and 0 otherwise, with no override.
  put16(out, a.eocd_disk.value_or(a.zip64 ? 0xFFFF : 0));
  put16(out, a.zip64 ? 0xFFFF : 0);
  // Without zip64 this is the real count, which put16 cuts to 16 bits past 65535.
  std::uint64_t count = a.zip64 ? 0xFFFF : a.entries.size();
  put16(out, a.eocd_entries.value_or(count));
  put16(out, a.eocd_total.value_or(a.eocd_entries.value_or(count)));
  put32(out, a.eocd_cd_size.value_or(a.zip64 ? 0xFFFFFFFF : cd_size));
  put32(out, a.eocd_cd_offset.value_or(a.zip64 ? 0xFFFFFFFF : cd_offset));
  // The length is cut to 16 bits, so comments up to 65535 bytes are described correctly.
  put16(out, a.comment.size());
  out += a.comment;
  return out;
}

// A ZIP64 extended-information extra field holding the given values in order.
inline std::string zip64_extra(std::initializer_list<std::uint64_t> values64,
                               std::optional<std::uint32_t> disk = std::nullopt) {
  // Values are written in the given order, 8 bytes each, then the optional 4-byte disk. Tag 0x0001
  // and the data length go first; for example ({5, n}, 0) gives 4 + 16 + 4 = 24 bytes with length
  // 20.
  std::string data;
  for (std::uint64_t v : values64) put64(data, v);
  if (disk) put32(data, *disk);
  std::string field;
  put16(field, 0x0001);
  put16(field, data.size());
  return field + data;
}

}  // namespace ostrafel::zip::testing
