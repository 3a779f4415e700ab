// Standard output redirected into a file for the life of the capture (dup2 on descriptor 1), so
// a test can read what the code under test wrote there.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/temp_dir.hpp"

namespace ostrafel::testing {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved_ < 0 || fd < 0) std::abort();
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far (the C stream flushed first).
  std::string text() {
    std::fflush(stdout);
    return read_file(dir_ / "stdout");
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace ostrafel::testing
