#include "driver/diagnostics/debug_modes.h"

#include "app/cuda_check.h"
#include "app/log.h"
#include "driver/diagnostics/hit_debug_replays.h"
#include "driver/mining_session.h"
#include "driver/workspace_plan.h"

#include <cuda_runtime.h>

#include <array>
#include <cstdint>

namespace korvane {
namespace {

constexpr const char kMalloc[] = "cudaMalloc";

// Every tile's hash meets it.
constexpr std::array<uint32_t, 8> kAllOnesTarget = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                                    0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

// Each previous buffer is released only after its replacement exists.
void replace_dump_buffers(MiningSession& s, const WorkspacePlan& plan) {
  log_event(LogLevel::Debug, "debug", debug_dump_line(plan));
  s.buffers.dump_entries = DeviceBuffer(plan.dump_entry_count * kDumpEntryBytes, plan.dump_entry_count, kMalloc);
  s.buffers.dump_values = DeviceBuffer(plan.dump_value_count * sizeof(int32_t), plan.dump_value_count, kMalloc);
  s.buffers.dump_value_counts = DeviceBuffer(plan.dump_value_count * sizeof(uint32_t), plan.dump_value_count, kMalloc);
}

// The debug search of one attempt on the mining stream: the all-ones target
// and cleared dump buffers, then the search that fills them.
void debug_dump_search(MiningSession& s, const SparseSearchArgs& args) {
  const SessionBuffers& d = s.buffers;
  const cudaStream_t mining = s.gpu.mining_stream.get();
  check_cuda(cudaMemcpyAsync(d.workspace->target.data(), kAllOnesTarget.data(), sizeof(kAllOnesTarget),
                             cudaMemcpyHostToDevice, mining),
             "copy target");
  check_cuda(cudaMemsetAsync(d.dump_entries.data(), 0, d.dump_entry_count * sizeof(TovinHeadlessJackpotDumpEntry),
                             mining),
             "clear jackpot debug entries");
  check_cuda(cudaMemsetAsync(d.dump_values.data(), 0, d.dump_value_count * sizeof(int32_t), mining),
             "clear jackpot debug values");
  check_cuda(cudaMemsetAsync(d.dump_value_counts.data(), 0, d.dump_value_count * sizeof(uint32_t), mining),
             "clear jackpot debug value counts");
  const MiningBackend& b = *s.gpu.backend;
  const SearchDumpArgs dump{d.dump_entries.as<TovinHeadlessJackpotDumpEntry>(), d.dump_values.as<int32_t>(),
                            d.dump_value_counts.as<uint32_t>(), d.steps};
  check_cuda(static_cast<cudaError_t>(call_sparse_headless_mine_debug(
                 require_operation(b, b.sparse_headless_mine_debug, "sparse_headless_mine_debug"), args, dump, mining)),
             "sparse_headless_mine_debug");
}

void replay_transcript_into_task(const MiningSession& s, const OpeningIndices& reported,
                                 const HostSignalHeader& header, const HitCommitment& commitment,
                                 const MiningJob& job, ProofTask& task) {
  const TranscriptReplayResult replay = replay_debug_transcript(s, reported, header, commitment, job);
  task.debug_transcript = true;
  task.cpu_replay_kernel_hash = replay.cpu_replay_hash;
  task.cpu_rank_local_hash = replay.cpu_rank_local_hash;
  task.kernel_transcript_hash = replay.kernel_transcript_hash;
  task.cpu_transcript = replay.cpu_transcript;
  task.kernel_transcript = replay.kernel_transcript;
  task.kernel_transcript_match = replay.match;
}

}  // namespace

std::unique_ptr<DebugHooks> debug_mode_hooks(const Config& config) {
  if (!config.debug_dump && !config.debug_transcript) return nullptr;
  auto hooks = std::make_unique<DebugHooks>();
  if (config.debug_dump) {
    hooks->workspace_planned = replace_dump_buffers;
    hooks->search = debug_dump_search;
    hooks->candidate_found = replay_debug_dump;
  }
  if (config.debug_transcript) hooks->proving = replay_transcript_into_task;
  return hooks;
}

}  // namespace korvane
