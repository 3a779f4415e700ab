// The installer's few file operations, with the operating system's error texts.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace ostrafel::installer {

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, so that a failing close is seen.
  Result<> close();

 private:
  int fd_;
};

Result<> write_all(int fd, std::string_view bytes);
Result<std::string> read_file_bytes(const std::filesystem::path& path);
// Creates or truncates the file.
Result<> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ostrafel::installer
