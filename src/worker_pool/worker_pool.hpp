// Room src/worker_pool: the threads that decode images. Stands on util.
//
// A fixed pool of exactly four threads that run queued jobs in arrival order, off the main thread.
// The texture manager uses it to decode images. Destroying the pool closes the queue, drops (on
// the destroying thread) every job that has not started, and joins the threads once the running
// jobs have ended. An exception that escapes a job is logged and ends only that job.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrafel::worker_pool {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;
  static constexpr int kThreads = 4;

  WorkerPool();
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Main thread only.
  void execute(Job job);

 private:
  void worker_main();
  static void run(Job& job) noexcept;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace ostrafel::worker_pool
