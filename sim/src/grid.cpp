#include "grid.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "block_runner.h"

namespace korvane::sim {
namespace {

struct GridJob {
  const KernelLaunch* launch;
  bool reverse;
  std::uint64_t total;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards error and message
  cudaError_t error = cudaSuccess;
  std::string message;
  int attached = 0;  // pool workers inside run_blocks (guarded by the pool mutex)
};

uint3 block_index(const KernelLaunch& l, std::uint64_t linear) {
  const std::uint64_t gx = l.grid.x, gy = l.grid.y;
  return uint3{static_cast<unsigned>(linear % gx), static_cast<unsigned>((linear / gx) % gy),
               static_cast<unsigned>(linear / (gx * gy))};
}

void run_blocks(GridJob& job) {
  BlockRunner& runner = BlockRunner::of_this_thread();
  std::string message;
  for (;;) {
    const std::uint64_t k = job.next.fetch_add(1);
    if (k >= job.total || job.failed.load()) return;
    const std::uint64_t linear = job.reverse ? job.total - 1 - k : k;
    const cudaError_t rc = runner.run(*job.launch, block_index(*job.launch, linear), message);
    if (rc != cudaSuccess) {
      std::lock_guard<std::mutex> lock(job.mutex);
      if (!job.failed.exchange(true)) {
        job.error = rc;
        job.message = message;
      }
    }
  }
}

// Host threads that help launching threads run blocks. They live for the
// process and sleep when no grid is running.
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool;  // never destroyed: workers may outlive static destruction
    return *pool;
  }

  // Offers `job` to `helpers` workers, runs blocks on the calling thread too,
  // and returns when every block has run and no worker touches the job.
  void run(GridJob& job, int helpers) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (static_cast<int>(workers_.size()) < helpers) workers_.emplace_back([this] { work(); });
      for (int i = 0; i < helpers; ++i) queue_.push_back(&job);
    }
    wake_.notify_all();
    run_blocks(job);
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &job), queue_.end());
    done_.wait(lock, [&] { return job.attached == 0; });
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      GridJob* job = queue_.front();
      queue_.pop_front();
      ++job->attached;
      lock.unlock();
      run_blocks(*job);
      lock.lock();
      --job->attached;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<GridJob*> queue_;
  std::vector<std::thread> workers_;
};

}  // namespace

cudaError_t run_grid(const KernelLaunch& launch, bool reverse, int host_threads, std::string& message) {
  GridJob job;
  job.launch = &launch;
  job.reverse = reverse;
  job.total = std::uint64_t{launch.grid.x} * launch.grid.y * launch.grid.z;
  const auto helpers = static_cast<int>(std::min<std::uint64_t>(job.total, static_cast<std::uint64_t>(host_threads)) - 1);
  if (helpers <= 0) {
    run_blocks(job);
  } else {
    Pool::get().run(job, helpers);
  }
  message = job.message;
  return job.error;
}

}  // namespace korvane::sim
