// load_image_file: finds the file (with the lower-case retry of its final component), then hands
// it to the decoder its name asks for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "textures/image_decoders.hpp"

namespace ostrafel::textures {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Mixed-case names from the application often meet lower-case files on disk; only the final
// component is retried, folders are taken as given.
std::string resolve_path(std::string_view path) {
  struct stat st;
  const std::string given(path);
  if (::stat(given.c_str(), &st) == 0) return given;
  const std::size_t slash = given.find_last_of('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (start >= given.size()) return given;
  return given.substr(0, start) + ascii_lower(std::string_view(given).substr(start));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string not_regular(mode_t mode) {
  const char* kind = S_ISDIR(mode)                    ? "a folder"
                     : S_ISFIFO(mode)                 ? "a named pipe"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                                                      : nullptr;
  return kind ? fmt::format("not a regular file ({})", kind) : std::string("not a regular file");
}

// Only regular files are read. The open does not block, so a named pipe without a writer cannot
// hold the caller (the main thread, or a worker that program end would wait for); what it opened
// is then judged by fstat before a byte is read.
Result<File> open_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error error = Error::last_os();
    ::close(fd);
    return fail(std::move(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(not_regular(st.st_mode));
  }
  // Regular files ignore O_NONBLOCK; it is cleared all the same, so reads are plain reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  File f(::fdopen(fd, "rb"));
  if (!f) {
    Error error = Error::last_os();
    ::close(fd);
    return fail(std::move(error));
  }
  return f;
}

// A file of pixels as large as the image itself (a photo's JPEG) is freed as the pixels are.
Result<PixelBytes> read_whole(std::FILE* f) {
  struct stat st;
  if (::fstat(fileno(f), &st) != 0) return fail(Error::last_os());
  if (st.st_size < 0 || std::uint64_t(st.st_size) > image::kMaxFileBytes)
    return fail(fmt::format("image file is larger than {} bytes", image::kMaxFileBytes));
  PixelBytes bytes(static_cast<std::size_t>(st.st_size));
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  if (std::ferror(f)) return fail(Error::last_os());
  // A file that shrank meanwhile is decoded as what was read; the decoder judges it.
  bytes.resize(n);
  return bytes;
}

}  // namespace

namespace {

Result<ImageData> load(std::string_view requested) {
  const std::string path = resolve_path(requested);
  const std::string lower = ascii_lower(path);
  Result<File> file = open_file(path);
  if (!file) return fail(file.error());
  if (ends_with(lower, ".dds.zst")) return image::read_dds_zst_file(file->get());

  Result<ImageData> (*decoder)(std::span<const std::uint8_t>) = nullptr;
  if (ends_with(lower, ".png"))
    decoder = image::decode_png;
  else if (ends_with(lower, ".jpg") || ends_with(lower, ".jpeg"))
    decoder = image::decode_jpeg;
  else if (ends_with(lower, ".webp"))
    decoder = image::decode_webp;
  else
    return fail("The image format could not be determined from the file name");
  Result<PixelBytes> bytes = read_whole(file->get());
  if (!bytes) return fail(bytes.error());
  return decoder(*bytes);
}

}  // namespace

// Callers sit on a worker thread or under Lua: no exception may leave.
Result<ImageData> load_image_file(std::string_view path) {
  try {
    return load(path);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace ostrafel::textures
