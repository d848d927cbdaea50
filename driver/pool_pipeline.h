#pragma once

// The double-buffered pool pipeline: the attempt loop of a pool run on a split
// backend. Attempt a searches slot a mod 2 on a mine stream of its own while
// the other slot is prepared for attempt a + 1 on the run's mining stream (the
// prep stream) and aux stream; the run's prep overlap count c says how many of
// that preparation's steps are issued before the search's synchronisation.
// B, its root and its proof tree stay in a slot while the job key and shape
// stay (unless --disable-b-reuse); with incremental hashing (Hopper) only A's
// first 262144 bytes are refilled and A's root is combined from stored group
// subroots. After each attempt the pool is polled; a new job generation
// flushes and re-prepares the next slot. Hits are proved from their slot's own
// buffers on the proof stream. Labels "pool pipeline ...".

#include "app/cuda_owners.h"
#include "driver/gpu_workspace.h"
#include "driver/pipeline_slot.h"
#include "driver/status_line.h"

#include <cstdint>
#include <memory>

namespace korvane {

struct MiningSession;

// Incremental hashing refills and rehashes A's first group only; an A of one
// group or less has nothing to combine and always takes the full root.
inline constexpr uint64_t kIncrementalMinBytes = uint64_t{256} * 1024;

class PoolPipeline {
 public:
  explicit PoolPipeline(MiningSession& session);
  PoolPipeline(const PoolPipeline&) = delete;
  PoolPipeline& operator=(const PoolPipeline&) = delete;

  // Takes the first job, builds the workspaces for its shape and mines until
  // Config::max_attempts attempts (0: never); then drains the streams, the
  // slots and the submitter and frees both workspaces. Failures leave as
  // exceptions, among them "pool pipeline profile changed; restart miner to
  // rebuild pipeline" for a job of another shape.
  void run();

  // Enqueues the PrepSteps [from, to) of slot s's preparation for attempt a
  // and `job`: setup (waits for a proof still reading the slot, adopts the job
  // and its key, uploads key and target, clears the search report), fill,
  // hash (roots, with B reused and A incremental where they may be, and the
  // commitment), noise, sparse (prep-done s recorded at the end).
  void prepare_pool_pipeline_slot(int32_t s, uint64_t a, const MiningJob& job, int32_t from, int32_t to);

  // The mine stream and the four events (prep and aux are the run's streams).
  const PipelineHandles& handles() const { return handles_; }

 private:
  void start();
  void finish();
  // The poll after attempt a - 1; true when it replaced the job (the attempt's
  // hit is then obsolete). next: another attempt follows.
  bool poll_after_attempt(uint64_t a, bool next);
  void retarget_slot(int32_t s);
  void log_status();

  void setup(int32_t s, uint64_t a, const MiningJob& job);
  bool b_reused(const PipelineSlot& slot) const;
  bool a_incremental(const GpuWorkspace& w) const;
  void fill(int32_t s, uint64_t a);
  void hash(int32_t s);
  void hash_a(int32_t s);
  void verify_incremental_root(GpuWorkspace& w, uint64_t a);
  void noise(int32_t s);
  void sparse(int32_t s);

  MiningSession& s_;
  std::unique_ptr<GpuWorkspace> second_;
  PipelineSlot slots_[2];
  CudaStream mine_;
  CudaEvent prep_done_[2], slot_reusable_[2];
  bool reusable_pending_[2] = {false, false};
  bool incremental_ = false;  // incremental hashing on for this run and its A
  SessionCounters counters_;
  int64_t incr_verify_checks_ = 0;
  int64_t incr_verify_mismatches_ = 0;
  PipelineHandles handles_;
};

// The pool pipeline of the run; returns after its last attempt.
void run_pool_pipeline(MiningSession& session);

// Refuses TOVIN_INCREMENTAL_KEYCHECK=0 where incremental hashing is on: stored
// subroots of an earlier job key would enter the next job's root.
void check_incremental_switches(const MiningSession& session);

}  // namespace korvane
