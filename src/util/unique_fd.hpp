// UniqueFd: the one owner of a file descriptor, closed when the owner goes. Every room that holds
// a descriptor (files, folders, sockets, archives) holds it in one of these.
#pragma once
#include <utility>

#include "util/error.hpp"

namespace ostrafel {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over `fd`; a negative one is none.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller; none is held afterwards.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (a failing close is ignored) and takes over `fd`.
  void reset(int fd = -1);
  // Closes now, so that a failing close is seen (EINTR leaves it closed on Linux).
  Result<> close();

 private:
  int fd_ = -1;
};

}  // namespace ostrafel
