/*
 * Feeds one fuzz input to the zip reader. The bytes go into an anonymous in-memory file, the
 * central directory is read from it, and up to 256 entries are opened and drained under one 64 MiB
 * output budget. The run ends by opening an index one past the last entry.
 */
#include "zip_fuzz_entry.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kvx/modules/luazip/zip_reader.hpp"

namespace ostrafel::zip::testing {

void fuzz_one(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  // write may take fewer bytes than asked, so it loops until all are in; a failed write aborts,
  // since an empty or short file would test something else.
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  auto archive = read_central_directory(std::make_shared<ArchiveFile>(UniqueFd(fd)));
  if (!archive) return;
  // Deflate can expand a thousandfold: a budget keeps one input from running for minutes.
  std::size_t budget = 64u << 20;
  std::vector<std::byte> buffer(4096);
  for (std::size_t i = 0; i < archive->entries.size() && i < 256; ++i) {
    auto reader = open_entry(*archive, i);
    if (!reader) continue;
    (void)reader->size_hint();
    while (budget > 0) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      budget -= std::min(budget, *n);
    }
  }
  (void)open_entry(*archive, archive->entries.size());
}

}  // namespace ostrafel::zip::testing
