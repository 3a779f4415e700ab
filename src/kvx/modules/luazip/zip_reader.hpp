// Zip archive reader behind the lzip module: finds the end-of-central-directory record (and the
// ZIP64 records), reads the whole central directory once, and opens entry readers for stored and
// raw-deflate entries that are held to the size and CRC-32 the directory declares.
// No Lua here. Single-disk archives only, no encryption; entry names are raw bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace ostrafel::zip {

// A read-only file shared by an archive and its entry readers. Every read names its position,
// so any number of readers can interleave without a shared seek pointer.
class ArchiveFile {
 public:
  static Result<std::shared_ptr<ArchiveFile>> open(const std::string& path);
  explicit ArchiveFile(UniqueFd fd) : fd_(std::move(fd)) {}
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  Result<std::uint64_t> size() const;
  // One read (retried on EINTR); 0 at or past the end of the file.
  Result<std::size_t> read_at(std::uint64_t position, std::span<std::byte> out) const;
  // Fills all of out, or fails with "failed to fill whole buffer" at the end of the file.
  Result<void> read_exact_at(std::uint64_t position, std::span<std::byte> out) const;

 private:
  UniqueFd fd_;
};

enum class Method { Stored, Deflated, Unsupported };

// One central-directory header with the ZIP64 values already applied. Extra fields are read
// while the header is parsed and not kept: a directory of many (empty) extra fields would
// otherwise cost many times its own size.
struct Entry {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t disk_start = 0;
  std::uint16_t flags = 0;
  Method method_kind = Method::Unsupported;
  std::uint16_t method = 0;
};

struct Archive {
  std::vector<Entry> entries;
  std::shared_ptr<const ArchiveFile> file;
};

class Inflater;

// Bytes handed out of a reader's own buffer. They stay valid while the piece lives, whatever the
// reader does meanwhile: a reader never writes into storage that a piece still holds.
struct Piece {
  std::shared_ptr<const std::byte[]> storage;
  std::span<const std::byte> bytes;
};

// Delivers the uncompressed bytes of one entry. Independent of the Archive it came from: it
// holds its own reference to the file.
//
// Small reads are served from a buffer filled up to kReadAhead bytes at a time (the CRC-32 is
// taken as it fills, while the bytes are in cache). A damaged entry therefore fails on the first
// read that reaches into the fill that met the damage, up to kReadAhead bytes before its end.
class EntryReader {
 public:
  static constexpr std::size_t kReadAhead = 256 * 1024;

  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Fills up to out.size() bytes; 0 at the end of the entry.
  Result<std::size_t> read(std::span<std::byte> out);
  // Exactly `count` bytes (at most kReadAhead), fewer only where the entry ends, without a copy.
  Result<Piece> take(std::size_t count);
  std::uint64_t declared_size() const { return declared_size_; }
  // How many bytes are likely still to come, bounded by what the file still holds for this
  // entry (a deflated entry is guessed at four times its compressed rest): a size to reserve
  // that a lying directory cannot inflate.
  std::uint64_t size_hint() const;

 private:
  friend Result<EntryReader> open_entry(const Archive& archive, std::size_t index);
  EntryReader() = default;
  Result<std::size_t> window_read(std::span<std::byte> out);
  // The entry's bytes straight from the file or the inflater, held to the declared size and CRC.
  Result<std::size_t> raw_read(std::span<std::byte> out);
  // Makes at least `count` unread bytes buffered, or all that is left of the entry.
  Result<void> fill(std::size_t count);
  // Storage that nothing else holds, with room after the unread bytes.
  void make_room();
  void release_when_drained();
  std::size_t buffered() const { return buffer_end_ - buffer_begin_; }

  std::shared_ptr<const ArchiveFile> file_;
  std::uint64_t position_ = 0;
  std::uint64_t remaining_ = 0;
  std::unique_ptr<Inflater> inflater_;  // absent for stored entries
  std::uint64_t declared_size_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint32_t crc_ = 0;
  bool crc_checked_ = false;
  bool crc_failed_ = false;              // sticky, like an oversized entry
  std::shared_ptr<std::byte[]> buffer_;  // made by the first small read, dropped at the end
  std::size_t buffer_capacity_ = 0;
  bool source_ended_ = false;  // the raw reads gave 0: the entry is complete and checked
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
};

// Takes over the file: on failure nothing stays open but what the caller still holds.
Result<Archive> read_central_directory(std::shared_ptr<const ArchiveFile> file);
// index is 0-based.
Result<EntryReader> open_entry(const Archive& archive, std::size_t index);

// Raised by a read that completes an entry whose bytes do not match the directory's CRC-32.
inline constexpr const char* kCrcMismatch = "entry data does not match its CRC-32";

}  // namespace ostrafel::zip
