#include "worker_pool/worker_pool.hpp"

#include <exception>
#include <system_error>

#include "util/error.hpp"
#include "util/log.hpp"

namespace ostrafel::worker_pool {

WorkerPool::WorkerPool() {
  workers_.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    try {
      workers_.emplace_back([this] { worker_main(); });
    } catch (const std::system_error& e) {
      fatal(std::string("failed to start a worker thread: ") + e.what());
    }
  }
}

// Nobody takes the result of a job that has not started, so those are dropped, here on the thread
// that ends the pool and outside the lock: what a job owns (a promise, staging memory) goes with
// it, and a side waiting on it sees it closed. Only the running jobs are waited for.
WorkerPool::~WorkerPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  dropped.clear();
  for (auto& worker : workers_) worker.join();
}

void WorkerPool::execute(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) fatal("job sent to a closed worker pool");
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::worker_main() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run(job);
  }
}

// A job that throws (std::bad_alloc from a decoder, say) must not end the process; jobs report
// their own failures, so what reaches here is logged and the worker takes the next job.
void WorkerPool::run(Job& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    log::error(log::target::worker_pool, "A worker job failed: {}", e.what());
  } catch (...) {
    log::error(log::target::worker_pool, "A worker job failed with an unknown exception");
  }
}

}  // namespace ostrafel::worker_pool
