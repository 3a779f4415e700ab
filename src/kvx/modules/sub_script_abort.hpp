// A sub-script's abort, as the code on the sub-script's own thread sees it: the state's count
// hook raises kSubScriptAborted, and the module waits that the hook cannot interrupt (a transfer
// inside libcurl, an accept) look at the flag themselves, give up, and so let the thread end and
// close its sockets. Threads that no one aborts, the main state's among them, have no flag.
#pragma once
#include <atomic>
#include <string_view>

namespace ostrafel::kvx {

inline constexpr std::string_view kSubScriptAborted = "sub-script aborted";

namespace detail {
inline thread_local const std::atomic<bool>* t_abort_flag = nullptr;
}

// The abort flag of the sub-script that runs on this thread, or null.
inline const std::atomic<bool>* this_thread_abort_flag() { return detail::t_abort_flag; }

inline bool this_thread_aborted() {
  const std::atomic<bool>* flag = detail::t_abort_flag;
  return flag && flag->load(std::memory_order_relaxed);
}

// Makes `flag` this thread's abort flag while it lives.
class ThreadAbortFlag {
 public:
  explicit ThreadAbortFlag(const std::atomic<bool>* flag) : saved_(detail::t_abort_flag) {
    detail::t_abort_flag = flag;
  }
  ThreadAbortFlag(const ThreadAbortFlag&) = delete;
  ThreadAbortFlag& operator=(const ThreadAbortFlag&) = delete;
  ~ThreadAbortFlag() { detail::t_abort_flag = saved_; }

 private:
  const std::atomic<bool>* saved_;
};

}  // namespace ostrafel::kvx
