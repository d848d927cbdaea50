/*
 * Builds the fixtures of the submitter tests: jobs, proof tasks held in host memory, a gate that
 * parks a thread until it is released, a runner that executes a call on its own thread and records
 * how it ended, and a loopback pool with a connected client. Gate and Background each pair one
 * mutex with one condition variable, which the waiting side and the signalling side share.
 */
#include "pool/submitter_support.h"

#include <chrono>

namespace korvane::testing {

MiningJob make_job(const std::string& id, uint64_t generation) {
  MiningJob job;
  job.job_id = id;
  job.generation = generation;
  job.difficulty = 1.0;
  return job;
}

ProofTask host_task(const MiningJob& job, bool no_buffer) {
  ProofTask task;
  task.job = job;
  if (!no_buffer) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(100);
    for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<uint8_t>(i % 251);
    task.host_proof = std::move(bytes);
  }
  task.job_key_hex = std::string(64, '0');
  return task;
}

void Gate::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Setting reached_ and notifying before blocking lets wait_reached() in another thread see the
  // arrival while this thread stays parked.
  reached_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

void Gate::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::wait_reached() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits at most 60 seconds, and returns true at once if a thread has already arrived.
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return reached_; });
}

// thread_ is declared after mutex_, cv_, done_ and error_, so those members exist before the
// thread body touches them.
Background::Background(std::function<void()> call)
    : thread_([this, call = std::move(call)] {
        std::string error;
        try {
          call();
        } catch (const std::exception& e) {
          error = e.what();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(error);
        done_ = true;
        cv_.notify_all();
      }) {}

Background::~Background() {
  if (thread_.joinable()) thread_.join();
}

bool Background::done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

bool Background::finish(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

PoolSession::PoolSession(const std::string& scenario_json, StratumHooks hooks, StratumTimeouts timeouts)
    : pool(scenario_json), client(pool_config(pool.port()), std::move(hooks), timeouts) {
  client.connect();
}

std::vector<std::string> PoolSession::submits() const {
  std::vector<std::string> out;
  for (std::string& line : pool.lines()) {
    if (line.find("\"method\":\"mining.submit\"") != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace korvane::testing
