#include "grid.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "block_runner.h"
#include "cluster.h"

namespace korvane::sim {
namespace {

struct GridJob {
  const KernelLaunch* launch;
  bool reverse;
  std::uint64_t total;  // clusters (blocks, without clusters)
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards error and message
  cudaError_t error = cudaSuccess;
  std::string message;
  int attached = 0;  // pool workers inside run_blocks (guarded by the pool mutex)
};

// Grid index of the first block of cluster `linear` (clusters in grid order).
uint3 first_block(const KernelLaunch& l, std::uint64_t linear) {
  const std::uint64_t cx = l.grid.x / l.cluster.x, cy = l.grid.y / l.cluster.y;
  return uint3{static_cast<unsigned>(linear % cx) * l.cluster.x,
               static_cast<unsigned>((linear / cx) % cy) * l.cluster.y,
               static_cast<unsigned>(linear / (cx * cy)) * l.cluster.z};
}

// Host threads that run the other blocks of the clusters their owner (a
// thread running grid work) takes: each block of a cluster needs a host
// thread of its own. They live for the process and sleep between clusters.
class Gang {
 public:
  static Gang& of_this_thread() {
    thread_local Gang* gang = new Gang;  // never destroyed: its threads may outlive thread exit
    return *gang;
  }

  // Starts task(i) for i = 0 .. count - 1 on the gang's threads; wait()
  // returns once all have finished. `task` must outlive the wait.
  void start(unsigned count, const std::function<void(unsigned)>& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (threads_.size() < count) {
      const unsigned i = static_cast<unsigned>(threads_.size());
      threads_.emplace_back([this, i] { work(i); });
      threads_.back().detach();
    }
    task_ = &task;
    count_ = count;
    remaining_ = count;
    ++round_;
    wake_.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return remaining_ == 0; });
    task_ = nullptr;
  }

 private:
  void work(unsigned i) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return round_ != seen; });
      seen = round_;
      if (i >= count_) continue;
      const std::function<void(unsigned)>* task = task_;
      lock.unlock();
      (*task)(i);
      lock.lock();
      if (--remaining_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void(unsigned)>* task_ = nullptr;
  unsigned count_ = 0;
  unsigned remaining_ = 0;
  std::uint64_t round_ = 0;
};

void record(GridJob& job, cudaError_t rc, const std::string& message) {
  if (rc == cudaSuccess) return;
  std::lock_guard<std::mutex> lock(job.mutex);
  if (!job.failed.exchange(true)) {
    job.error = rc;
    job.message = message;
  }
}

// One cluster: this thread runs the block that goes first, its gang the others.
void run_cluster(GridJob& job, uint3 first) {
  std::string message;
  if (job.launch->cluster.x * job.launch->cluster.y * job.launch->cluster.z == 1) {
    record(job, BlockRunner::of_this_thread().run(*job.launch, first, message), message);
    return;
  }
  ClusterRun cluster(*job.launch, first, job.reverse);
  const std::function<void(unsigned)> task = [&](unsigned i) {
    BlockRunner::of_this_thread().run_member(cluster, cluster.ordered(i + 1));
  };
  Gang& gang = Gang::of_this_thread();
  gang.start(cluster.size() - 1, task);
  BlockRunner::of_this_thread().run_member(cluster, cluster.ordered(0));
  gang.wait();
  record(job, cluster.wait_all(message), message);
}

void run_blocks(GridJob& job) {
  for (;;) {
    const std::uint64_t k = job.next.fetch_add(1);
    if (k >= job.total || job.failed.load()) return;
    run_cluster(job, first_block(*job.launch, job.reverse ? job.total - 1 - k : k));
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
  job.total = std::uint64_t{launch.grid.x / launch.cluster.x} * (launch.grid.y / launch.cluster.y) *
              (launch.grid.z / launch.cluster.z);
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
