/*
 * Reads a zip archive through positioned reads on one shared file. read_central_directory scans
 * the file's tail backwards for the end-of-central-directory record and takes the directory's
 * count, size and offset from it or from the ZIP64 records its locator points to. It then walks
 * every central header through a buffered Cursor into Entry values. open_entry checks one entry's
 * flags, method and local header and returns an EntryReader at its data, which inflates deflated
 * entries with zlib, holds the output to the declared size and checks the CRC-32 on the read that
 * completes the entry.
 */
#include "kvx/modules/luazip/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "util/bytes.hpp"

namespace ostrafel::zip {

namespace {

constexpr std::uint32_t kEocdSignature = 0x06054b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kEocd64Signature = 0x06064b50;
constexpr std::uint32_t kCdfhSignature = 0x02014b50;
constexpr std::uint32_t kLfhSignature = 0x04034b50;
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEocd64Size = 56;
constexpr std::size_t kCdfhSize = 46;
constexpr std::size_t kLfhSize = 30;
// The record's comment length is a 16-bit field, so the record can start at most 22 + 65535 bytes
// before the end of the file; no more of the tail is read.
constexpr std::size_t kMaxTail = kEocdSize + 65535;
constexpr std::size_t kInflateInput = 65536;

constexpr const char* kEof = "failed to fill whole buffer";

// True when the sum wraps; callers treat that as a failure and never use the wrapped sum.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return __builtin_add_overflow(a, b, &sum);
}

// Sequential exact reads through a small buffer, so the directory walk costs a few system calls
// instead of four per header.
class Cursor {
 public:
  Cursor(const ArchiveFile& file, std::uint64_t file_size, std::uint64_t position)
      : file_(file), file_size_(file_size), position_(position) {}

  std::uint64_t position() const { return position_; }

  // Copies from the buffer and refills from position_ whenever it runs dry. A refill that returns
  // no bytes means the file ended before out was full, which fails with kEof. position_ advances
  // with every copied byte, so it is always the file offset of the next unread byte, which is
  // where the next refill reads.
  Result<void> read(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (begin_ == end_) {
        if (auto r = refill(); !r) return fail(r.error());
        if (begin_ == end_) return fail(kEof);
      }
      std::size_t n = std::min(out.size() - done, end_ - begin_);
      std::memcpy(out.data() + done, buffer_.data() + begin_, n);
      begin_ += n;
      done += n;
      position_ += n;
    }
    return {};
  }

  Result<std::string> read_string(std::size_t n) {
    std::string s(n, '\0');
    if (auto r = read(std::as_writable_bytes(std::span(s.data(), s.size()))); !r) {
      return fail(r.error());
    }
    return s;
  }

  // Moves over n bytes without holding them; the end of the file inside them is an error.
  Result<void> skip(std::uint64_t n) {
    // Inside the buffered bytes a skip only advances. Past them the buffer is dropped and the next
    // read refills at the target. Example: 10 bytes buffered at position 1000 and a skip of 100
    // give position 1100 and an empty buffer, provided 1100 is within the file.
    std::uint64_t buffered = end_ - begin_;
    if (n <= buffered) {
      begin_ += n;
      position_ += n;
      return {};
    }
    std::uint64_t target;
    if (add_overflows(position_, n, target) || target > file_size_) return fail(kEof);
    position_ = target;
    begin_ = end_ = 0;
    return {};
  }

 private:
  // Emptied first, so a failed read leaves no stale bytes behind; a short read is kept as it is.
  Result<void> refill() {
    begin_ = end_ = 0;
    auto r = file_.read_at(position_, buffer_);
    if (!r) return fail(r.error());
    end_ = *r;
    return {};
  }

  const ArchiveFile& file_;
  std::uint64_t file_size_;
  std::uint64_t position_;
  std::array<std::byte, 65536> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Directory {
  std::uint64_t entries;
  std::uint64_t size;
  std::uint64_t offset;
};

Result<Directory> read_zip64_directory(const ArchiveFile& file, std::uint64_t file_size,
                                       const std::byte* locator) {
  // The locator names the disk holding the ZIP64 record, that record's offset and the total disk
  // count; anything but one disk numbered 0 is refused.
  std::uint32_t disk = le32(locator + 4);
  std::uint64_t record_offset = le64(locator + 8);
  std::uint32_t disks = le32(locator + 16);
  if (disk != 0 || disks != 1) return fail("split archives are not supported");

  Cursor cursor(file, file_size, record_offset);
  std::array<std::byte, kEocd64Size> record;
  if (record_offset > file_size) return fail(kEof);
  if (auto r = cursor.read(record); !r) return fail(r.error());
  if (le32(record.data()) != kEocd64Signature) return fail("Invalid EOCD64 magic number");
  // A size below the fixed fields is read as a record without extensible data.
  std::uint64_t record_size = le64(record.data() + 4);
  // The size field counts the bytes after its own 12 leading bytes, so 44 of them are the fixed
  // fields read here. Example: a size of 60 skips 16 bytes of extensible data.
  if (record_size > 44) {
    if (auto r = cursor.skip(record_size - 44); !r) return fail(r.error());
  }
  std::uint32_t this_disk = le32(record.data() + 16);
  std::uint32_t cd_disk = le32(record.data() + 20);
  std::uint64_t on_disk = le64(record.data() + 24);
  std::uint64_t total = le64(record.data() + 32);
  if (this_disk != 0 || cd_disk != 0 || on_disk != total) {
    return fail("split archives are not supported");
  }
  // The count on this disk is the entry count; it equals the total by the check above.
  return Directory{on_disk, le64(record.data() + 40), le64(record.data() + 48)};
}

// Used only where no ZIP64 locator precedes the record, so a saturated disk, size or offset means
// the values needed are in a record that is not there.
Result<Directory> read_plain_directory(const std::byte* eocd) {
  std::uint16_t disk = le16(eocd + 4);
  std::uint16_t cd_disk = le16(eocd + 6);
  std::uint16_t on_disk = le16(eocd + 8);
  std::uint16_t total = le16(eocd + 10);
  std::uint32_t size = le32(eocd + 12);
  std::uint32_t offset = le32(eocd + 16);
  // 0xFFFF entries is a real count: writers emit exactly 65535 entries without ZIP64 records.
  if (disk == 0xFFFF || cd_disk == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    return fail("missing EOCD64");
  }
  if (disk != 0 || cd_disk != 0 || on_disk != total) {
    return fail("split archives are not supported");
  }
  return Directory{on_disk, size, offset};
}

// The most a ZIP64 extended-information field can hold that is read: three sizes and a disk.
constexpr std::size_t kZip64ValuesSize = 8 + 8 + 8 + 4;

// `data` is the first ZIP64 field's data, cut to kZip64ValuesSize: bytes after the last value
// needed are ignored anyway.
Result<void> apply_zip64_extra(Entry& entry, std::span<const std::byte> data, bool uncompressed,
                               bool compressed, bool offset, bool disk) {
  // Values appear only for the fields the header saturated, always in this order, so `at` moves by
  // 8 only for each one taken: with only the offset saturated, the offset is the first 8 bytes.
  // `at` never exceeds data.size(), so data.size() - at cannot wrap.
  std::size_t at = 0;
  auto take64 = [&](std::uint64_t& out) -> bool {
    if (data.size() - at < 8) return false;
    out = le64(data.data() + at);
    at += 8;
    return true;
  };
  if (uncompressed && !take64(entry.uncompressed_size)) return fail("truncated extra field");
  if (compressed && !take64(entry.compressed_size)) return fail("truncated extra field");
  if (offset && !take64(entry.local_header_offset)) return fail("truncated extra field");
  if (disk) {
    if (data.size() - at < 4) return fail("truncated extra field");
    entry.disk_start = le32(data.data() + at);
  }
  return {};
}

// Reads the fixed header, then the name, the extra fields and the comment in file order, so the
// cursor ends at the next header. Saturated 32-bit sizes, offset and 16-bit disk are replaced from
// the ZIP64 field only after the whole header is read, and the disk test runs after that, on the
// final value.
Result<Entry> read_header(Cursor& cursor) {
  std::array<std::byte, kCdfhSize> h;
  if (auto r = cursor.read(h); !r) return fail(r.error());
  if (le32(h.data()) != kCdfhSignature) return fail("Invalid CDFH magic number");

  Entry entry;
  entry.flags = le16(h.data() + 8);
  entry.method = le16(h.data() + 10);
  entry.crc32 = le32(h.data() + 16);
  std::uint32_t compressed = le32(h.data() + 20);
  std::uint32_t uncompressed = le32(h.data() + 24);
  std::uint16_t name_length = le16(h.data() + 28);
  std::uint16_t extra_length = le16(h.data() + 30);
  std::uint16_t comment_length = le16(h.data() + 32);
  std::uint16_t disk = le16(h.data() + 34);
  std::uint32_t offset = le32(h.data() + 42);
  entry.compressed_size = compressed;
  entry.uncompressed_size = uncompressed;
  entry.disk_start = disk;
  entry.local_header_offset = offset;

  auto name = cursor.read_string(name_length);
  if (!name) return fail(name.error());
  entry.name = std::move(*name);

  // Of the extra fields only the first ZIP64 one is used; the others are walked over.
  std::array<std::byte, kZip64ValuesSize> zip64_data;
  std::optional<std::size_t> zip64_size;
  std::size_t remaining = extra_length;
  while (remaining != 0) {
    // Fewer than 4 bytes left cannot hold a field's id and size.
    if (remaining < 4) return fail("truncated ZIP extra field");
    std::array<std::byte, 4> fh;
    if (auto r = cursor.read(fh); !r) return fail(r.error());
    std::uint16_t id = le16(fh.data());
    std::uint16_t size = le16(fh.data() + 2);
    // remaining is at least 4 here, so the subtraction cannot wrap; a field running past the
    // declared extra length fails the header.
    if (size > remaining - 4) return fail("ZIP extra field data exceeds remaining length");
    std::size_t kept = 0;
    if (id == 0x0001 && !zip64_size) {
      // At most kZip64ValuesSize bytes are kept and the rest skipped. Example: a 32-byte ZIP64
      // field keeps 28 bytes and skips 4.
      kept = std::min<std::size_t>(size, zip64_data.size());
      if (auto r = cursor.read(std::span(zip64_data).first(kept)); !r) return fail(r.error());
      zip64_size = kept;
    }
    if (auto r = cursor.skip(size - kept); !r) return fail(r.error());
    // The check above keeps 4 + size within remaining, so the loop ends exactly at zero.
    remaining -= 4 + size;
  }
  if (auto r = cursor.skip(comment_length); !r) return fail(r.error());

  entry.method_kind = entry.method == 0   ? Method::Stored
                      : entry.method == 8 ? Method::Deflated
                                          : Method::Unsupported;

  bool sat_uncompressed = uncompressed == 0xFFFFFFFF;
  bool sat_compressed = compressed == 0xFFFFFFFF;
  bool sat_offset = offset == 0xFFFFFFFF;
  bool sat_disk = disk == 0xFFFF;
  if (sat_uncompressed || sat_compressed || sat_offset || sat_disk) {
    // A saturated value with no ZIP64 field has nowhere to come from.
    if (!zip64_size) return fail("ZIP64 extra field missing");
    if (auto r = apply_zip64_extra(entry, std::span(zip64_data).first(*zip64_size),
                                   sat_uncompressed, sat_compressed, sat_offset, sat_disk);
        !r) {
      return fail(r.error());
    }
  }
  // A nonzero disk, whether from the header or from the ZIP64 field, fails the whole directory
  // read.
  if (entry.disk_start != 0) return fail("split archives are not supported");
  return entry;
}

}  // namespace

// ---- ArchiveFile

Result<std::shared_ptr<ArchiveFile>> ArchiveFile::open(const std::string& path) {
  int fd;
  // Retried while interrupted by a signal; O_CLOEXEC keeps the descriptor out of child processes.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return std::make_shared<ArchiveFile>(UniqueFd(fd));
}

Result<std::uint64_t> ArchiveFile::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) {
    // Not a regular file: the size of whatever seeking to the end gives.
    off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end < 0) return fail(Error::last_os());
    return static_cast<std::uint64_t>(end);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> ArchiveFile::read_at(std::uint64_t position, std::span<std::byte> out) const {
  if (out.empty()) return 0;
  // A position past what off_t can hold reads as the end of the file, not as an error.
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  // room keeps position plus the read length within off_t, so the pread offset cannot overflow.
  std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - position;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), 0x7ffff000, room}));
  if (want == 0) return 0;
  for (;;) {
    ssize_t n = ::pread(fd_.get(), out.data(), want, static_cast<off_t>(position));
    // A short count is returned as it is; read_exact_at and the Cursor loop for the rest.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

Result<void> ArchiveFile::read_exact_at(std::uint64_t position, std::span<std::byte> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint64_t at;
    // A position that would wrap is reported as the end of the file.
    if (add_overflows(position, done, at)) return fail(kEof);
    auto n = read_at(at, out.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(kEof);
    done += *n;
  }
  return {};
}

// ---- Directory

Result<Archive> read_central_directory(std::shared_ptr<const ArchiveFile> file) {
  auto file_size = file->size();
  if (!file_size) return fail(file_size.error());
  const std::uint64_t n = *file_size;

  // Files shorter than kMaxTail are read whole.
  std::size_t tail_length = static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxTail));
  std::vector<std::byte> tail(tail_length);
  std::size_t got = 0;
  while (got < tail_length) {
    auto r = file->read_at(n - tail_length + got, std::span(tail).subspan(got));
    if (!r) return fail(r.error());
    // A zero read ends the loop early; the tail is cut to what was read and searched as it is.
    if (*r == 0) break;
    got += *r;
  }
  tail.resize(got);
  if (tail.size() < 4) return fail("EOCD not found");

  std::optional<std::size_t> found;
  // Scans from the last place a 4-byte signature fits towards the front, so the record nearest the
  // end wins. A candidate must have room for all 22 bytes, and its comment length must reach
  // exactly to the tail's end. Example: a 5-byte comment puts the accepted record 27 bytes before
  // the end of the tail.
  for (std::size_t p = tail.size() - 4 + 1; p-- > 0;) {
    if (le32(tail.data() + p) != kEocdSignature) continue;
    if (p + kEocdSize > tail.size()) continue;
    if (p + kEocdSize + le16(tail.data() + p + 20) != tail.size()) continue;
    found = p;
    break;
  }
  if (!found) return fail("EOCD not found");
  const std::uint64_t eocd_offset = n - tail_length + *found;

  std::array<std::byte, kEocdSize> eocd;
  // The record is read again from the file at its computed offset, and its signature is checked
  // there.
  if (auto r = file->read_exact_at(eocd_offset, eocd); !r) return fail(r.error());
  if (le32(eocd.data()) != kEocdSignature) return fail("Invalid EOCD magic number");

  std::array<std::byte, kLocatorSize> locator;
  // The locator lies immediately before the record. A failed read or other bytes there mean a
  // plain record, and an archive too short for a locator reads from offset 0.
  std::uint64_t locator_offset = eocd_offset >= kLocatorSize ? eocd_offset - kLocatorSize : 0;
  bool has_locator = file->read_exact_at(locator_offset, locator).has_value() &&
                     le32(locator.data()) == kLocatorSignature;

  auto directory = has_locator ? read_zip64_directory(*file, n, locator.data())
                               : read_plain_directory(eocd.data());
  if (!directory) return fail(directory.error());

  std::uint64_t cd_end;
  // cd_end is the bound the header loop checks the cursor against.
  if (add_overflows(directory->offset, directory->size, cd_end)) {
    return fail("central directory too big");
  }

  Archive archive;
  // Each header takes at least 46 bytes of the file, so the loop ends at the end of the file
  // whatever count the record claims; nothing is reserved by that count.
  Cursor cursor(*file, n, directory->offset);
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    // Checked before each header: a cursor already past cd_end means the count claims more headers
    // than the size covers. A header that starts inside the directory and runs past cd_end is
    // still read.
    if (cursor.position() > cd_end) return fail("invalid number of entries");
    auto entry = read_header(cursor);
    if (!entry) return fail(entry.error());
    archive.entries.push_back(std::move(*entry));
  }
  // The file moves into the archive only on success; every failure returns before this point.
  archive.file = std::move(file);
  return archive;
}

// ---- Entry readers

class Inflater {
 public:
  Inflater() {
    std::memset(&stream_, 0, sizeof stream_);
    // Negative window bits select a raw deflate stream with no zlib header or trailer. A failed
    // init ends the program.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) fatal("inflateInit2 failed");
    input_.reset(new std::byte[kInflateInput]);
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  template <class Source>
  Result<std::size_t> read(std::span<std::byte> out, Source&& source) {
    if (finished_ || out.empty()) return 0;
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    // Capped at 2^30 so the count fits zlib's uInt; capacity is kept to work out how much this
    // call produced.
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    const uInt capacity = stream_.avail_out;
    for (;;) {
      if (stream_.avail_in == 0 && !input_ended_) {
        auto n = source(std::span(input_.get(), kInflateInput));
        if (!n) return fail(n.error());
        if (*n == 0) input_ended_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(input_.get());
        stream_.avail_in = static_cast<uInt>(*n);
      }
      const uInt input_before = stream_.avail_in;
      int rc = inflate(&stream_, input_ended_ ? Z_FINISH : Z_NO_FLUSH);
      std::size_t produced = capacity - stream_.avail_out;
      // From here on every call returns 0, even if the source still holds bytes.
      if (rc == Z_STREAM_END) {
        finished_ = true;
        return produced;
      }
      // Z_BUF_ERROR only means no progress was possible with this input and room; the loop goes on
      // to fetch more input.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("corrupt deflate stream");
      if (produced > 0) return produced;
      // All input has been read and used, yet no output appeared and the stream has not ended.
      if (input_ended_ && stream_.avail_in == 0) return fail("incomplete deflate stream");
      // zlib made no progress although it had input and room: never spin on it.
      if (stream_.avail_in != 0 && stream_.avail_in == input_before) {
        return fail("corrupt deflate stream");
      }
    }
  }

 private:
  z_stream stream_;
  std::unique_ptr<std::byte[]> input_;
  bool input_ended_ = false;
  bool finished_ = false;
};

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

// Every check that needs only the directory runs before the single read of the local header.
Result<EntryReader> open_entry(const Archive& archive, std::size_t index) {
  if (index >= archive.entries.size()) return fail("entry not found");
  const Entry& entry = archive.entries[index];
  if ((entry.flags & (0x0001 | 0x0040 | 0x2000)) != 0) {
    return fail("encrypted entries are not supported");
  }
  if (entry.method_kind == Method::Unsupported) {
    return fail("unsupported compression method " + std::to_string(entry.method));
  }
  // The window is bounded by the compressed size and delivery by the uncompressed size, so a
  // stored entry needs both to agree.
  if (entry.method_kind == Method::Stored && entry.compressed_size != entry.uncompressed_size) {
    return fail("uncompressed entry has mismatched sizes");
  }
  std::array<std::byte, kLfhSize> lfh;
  if (auto r = archive.file->read_exact_at(entry.local_header_offset, lfh); !r) {
    return fail(r.error());
  }
  if (le32(lfh.data()) != kLfhSignature) return fail("Invalid LFH magic number");
  std::uint64_t data_start;
  // The data starts after the local header's own name and extra lengths, which need not match the
  // central header's. The 30 bytes plus two 16-bit lengths cannot overflow; only the addition to
  // the offset can.
  if (add_overflows(entry.local_header_offset,
                    kLfhSize + std::uint64_t{le16(lfh.data() + 26)} + le16(lfh.data() + 28),
                    data_start)) {
    return fail(kEof);
  }

  EntryReader reader;
  reader.file_ = archive.file;
  reader.position_ = data_start;
  reader.remaining_ = entry.compressed_size;
  // Stored entries have no inflater and read straight through window_read.
  if (entry.method_kind == Method::Deflated) reader.inflater_ = std::make_unique<Inflater>();
  reader.declared_size_ = entry.uncompressed_size;
  reader.expected_crc_ = entry.crc32;
  return reader;
}

// Example: a deflated entry declaring 1000 bytes, with 100 compressed bytes still in the file,
// hints min(1000, 400) plus what is buffered. A failed size() counts as nothing left in the file.
// The multiplication by 4 saturates at UINT64_MAX instead of wrapping.
std::uint64_t EntryReader::size_hint() const {
  // Once the declared size has been delivered, only the buffered bytes can still come out.
  if (delivered_ >= declared_size_) return buffered();
  std::uint64_t left = declared_size_ - delivered_;
  // The directory's compressed size is only a claim; the file's real length past this
  // position is what can come.
  auto file_size = file_->size();
  std::uint64_t in_file =
      file_size && *file_size > position_ ? std::min(remaining_, *file_size - position_) : 0;
  std::uint64_t backed =
      inflater_ ? (in_file > UINT64_MAX / 4 ? UINT64_MAX : in_file * 4) : in_file;
  return std::min(left, backed) + buffered();
}

Result<std::size_t> EntryReader::window_read(std::span<std::byte> out) {
  // Each read is bounded by the compressed bytes left. A return of 0, when that count is exhausted
  // or the file ends, is what the inflater and raw_read take as the end of the source.
  if (remaining_ == 0 || out.empty()) return 0;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
  auto n = file_->read_at(position_, out.first(want));
  if (!n) return fail(n.error());
  position_ += *n;
  remaining_ -= *n;
  return *n;
}

Result<std::size_t> EntryReader::read(std::span<std::byte> out) {
  if (out.empty()) return 0;
  if (buffered() == 0) {
    // An empty buffer and a read of at least kReadAhead bytes skip the buffer and its copy.
    if (out.size() >= kReadAhead) return raw_read(out);
    // At the end of the entry fill leaves nothing buffered, and the read returns 0.
    if (auto r = fill(1); !r) return fail(r.error());
  }
  const std::size_t n = std::min(out.size(), buffered());
  if (n != 0) std::memcpy(out.data(), buffer_.get() + buffer_begin_, n);
  buffer_begin_ += n;
  release_when_drained();
  return n;
}

// The piece shares ownership of buffer_, so a later fill must leave that storage untouched, which
// fill's use_count test ensures.
Result<Piece> EntryReader::take(std::size_t count) {
  count = std::min(count, kReadAhead);
  if (auto r = fill(count); !r) return fail(r.error());
  const std::size_t n = std::min(count, buffered());
  Piece piece;
  // Past the end of the entry nothing is buffered, and the piece stays empty.
  if (n != 0) piece = Piece{buffer_, std::span<const std::byte>(buffer_.get() + buffer_begin_, n)};
  buffer_begin_ += n;
  release_when_drained();
  return piece;
}

// Once the entry has ended and every buffered byte is out, the buffer goes (a piece may still
// hold it): a script that keeps finished readers keeps no buffers.
void EntryReader::release_when_drained() {
  if (!source_ended_ || buffered() != 0) return;
  buffer_.reset();
  buffer_capacity_ = buffer_begin_ = buffer_end_ = 0;
}

Result<void> EntryReader::fill(std::size_t count) {
  while (buffered() < count && !source_ended_) {
    // New storage is needed when there is none yet, when a piece still shares it, when count bytes
    // would not fit from buffer_begin_, or when there is no room after buffer_end_.
    if (!buffer_ || buffer_.use_count() > 1 || buffer_begin_ + count > buffer_capacity_ ||
        buffer_end_ == buffer_capacity_) {
      make_room();
    }
    auto n = raw_read(std::span(buffer_.get() + buffer_end_, buffer_capacity_ - buffer_end_));
    if (!n) return fail(n.error());
    // A zero read comes only once raw_read has seen the source end with exactly the declared size
    // delivered and the CRC checked; otherwise it fails instead.
    if (*n == 0) source_ended_ = true;
    buffer_end_ += *n;
  }
  return {};
}

void EntryReader::make_room() {
  // The first buffer is the size of what the entry can still deliver, and one byte more, which
  // meets its end; it doubles only when full of unread bytes.
  std::size_t capacity = buffer_capacity_;
  if (!buffer_) {
    // Example: a hint of 100 gives 101 bytes. The 100 bytes arrive, and the next raw read still
    // has one byte of room to see the end or a surplus byte without a new buffer.
    capacity = static_cast<std::size_t>(std::min<std::uint64_t>(size_hint(), kReadAhead - 1)) + 1;
  } else if (buffered() == buffer_capacity_) {
    // A buffer full of unread bytes doubles up to kReadAhead; otherwise the capacity stays and the
    // unread rest only moves.
    capacity = std::min(kReadAhead, 2 * buffer_capacity_);
  }
  // The unread rest moves to the front, into fresh storage while a piece still holds the old.
  const bool reuse = buffer_ && buffer_.use_count() == 1 && capacity == buffer_capacity_;
  std::shared_ptr<std::byte[]> storage =
      reuse ? buffer_ : std::make_shared_for_overwrite<std::byte[]>(capacity);
  // Nothing moves when the storage is reused and the unread bytes already start at the front.
  if (buffered() != 0 && (!reuse || buffer_begin_ != 0)) {
    std::memmove(storage.get(), buffer_.get() + buffer_begin_, buffered());
  }
  // buffered() is taken before buffer_begin_ is reset; the reverse order would lose the count.
  buffer_end_ = buffered();
  buffer_begin_ = 0;
  buffer_ = std::move(storage);
  buffer_capacity_ = capacity;
}

Result<std::size_t> EntryReader::raw_read(std::span<std::byte> out) {
  if (out.empty()) return 0;
  // A failed CRC stays failed on every later read.
  if (crc_failed_) return fail(kCrcMismatch);
  std::uint64_t allow = std::numeric_limits<std::uint64_t>::max();
  // The request is allowed one byte past the declared rest, so a surplus shows up in this read.
  // Example: declared 10 with 10 delivered allows 1 byte; getting it makes 11 and fails. A rest of
  // UINT64_MAX is not increased, to avoid wrapping.
  if (delivered_ <= declared_size_) {
    std::uint64_t left = declared_size_ - delivered_;
    if (left != allow) allow = left + 1;
  } else {
    // Already past the declared size, each call asks for one byte, so an oversized entry keeps
    // failing.
    allow = 1;
  }
  auto request = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), allow)));

  auto n = inflater_
               ? inflater_->read(request, [this](std::span<std::byte> b) { return window_read(b); })
               : window_read(request);
  if (!n) return fail(n.error());

  if (*n > 0) {
    delivered_ += *n;
    // The check comes before the CRC update, so surplus bytes never reach the checksum.
    if (delivered_ > declared_size_) return fail("entry is larger than declared");
    // libdeflate's CRC uses carry-less multiplication; for stored entries the checksum is
    // otherwise the cost that dominates.
    crc_ = libdeflate_crc32(crc_, request.data(), *n);
  } else if (delivered_ != declared_size_) {
    return fail("entry is smaller than declared");
  }
  // The read that completes the entry answers for its checksum.
  if (delivered_ == declared_size_ && !crc_checked_) {
    crc_checked_ = true;
    if (crc_ != expected_crc_) {
      crc_failed_ = true;
      return fail(kCrcMismatch);
    }
  }
  return *n;
}

}  // namespace ostrafel::zip
