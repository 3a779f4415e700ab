// Watchdog: bounds every wait in a test. If the scope it guards has not ended within the limit
// (made generous and scaled by hang_limit), the test program aborts with a message, so a deadlock
// fails instead of hanging.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "support/time_limit.hpp"

namespace ostrafel::test {

class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::milliseconds limit = kHangFloor)
      : what_(std::move(what)), thread_([this, limit = hang_limit(limit)] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: '%s' did not finish within %lld ms\n", what_.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace ostrafel::test
