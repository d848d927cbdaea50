#pragma once

// The offline pipeline: the attempt loop of an offline dry run on a split
// backend. Attempt a searches slot a mod 2 on the mine stream while the other
// slot is prepared for attempt a + 1 on the prep and prep aux streams; the
// run's prep overlap count c says how many of that preparation's steps are
// issued before the search's synchronisation (the rest follow it). The sparse
// noise is applied in place, so every preparation fills A and B again.
// Candidates are reported ("found_candidate"), never proved. Labels "pipeline ...".

#include "app/cuda_owners.h"
#include "driver/gpu_workspace.h"
#include "driver/pipeline_slot.h"
#include "driver/status_line.h"

#include <cstdint>
#include <memory>

namespace korvane {

struct MiningSession;

class OfflinePipeline {
 public:
  // Builds the second workspace, the three streams and the eleven events.
  explicit OfflinePipeline(MiningSession& session);
  OfflinePipeline(const OfflinePipeline&) = delete;
  OfflinePipeline& operator=(const OfflinePipeline&) = delete;

  // Runs until Config::max_attempts attempts (0: never), then drains the prep
  // streams. Failures leave as exceptions.
  void run();

  // Enqueues the PrepSteps [from, to) of slot s's preparation for attempt a:
  // setup (key and target once per slot, the search report cleared), fill
  // (A with Config::matrix_seed + 2a on prep, B with + 1 on aux), hash (both
  // roots, the commitment), noise, sparse (B, then A, in place; prep-done s).
  void prepare_pipeline_slot(int32_t s, uint64_t a, int32_t from, int32_t to);

  const PipelineHandles& handles() const { return handles_; }

 private:
  void setup(int32_t s);
  void fill(int32_t s, uint64_t a);
  void hash(int32_t s);
  void noise(int32_t s);
  void sparse(int32_t s);
  void attempt_done(GpuWorkspace& w);
  void time(const CudaEvent& event, const char* label);
  void log_prep_profile();

  MiningSession& s_;
  std::unique_ptr<GpuWorkspace> second_;
  GpuWorkspace* slots_[2] = {nullptr, nullptr};
  bool uploaded_[2] = {false, false};
  CudaStream prep_, prep_aux_, mine_;
  CudaEvent setup_event_, hash_b_event_, noise_event_, sparse_b_event_, prep_done_[2];
  CudaEvent t_start_, t_fill_, t_hash_, t_noise_, t_sparse_;
  bool timing_ = false;
  int32_t overlap_ = 0;
  SessionCounters counters_;
  int64_t status_lines_ = 0;
  PipelineHandles handles_;
};

// The offline pipeline of the run; returns after its last attempt.
void run_offline_pipeline(MiningSession& session);

}  // namespace korvane
