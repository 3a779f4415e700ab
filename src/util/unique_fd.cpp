/*
 * reset stores the new descriptor before closing the old one, and close releases first, so no
 * descriptor stays held whatever close returns.
 */
#include "util/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace ostrafel {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

Result<> UniqueFd::close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(Error::last_os());
  return {};
}

}  // namespace ostrafel
