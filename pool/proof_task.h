#pragma once

// What the mining thread hands the asynchronous submitter per share (ProofTask),
// and what the proof worker hands the submit worker (SubmitItem).

#include "app/cuda_owners.h"
#include "pool/mining_job.h"
#include "proof/hash32.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

// One finished GPU proof on its way to the host. Moved, never copied; destroying
// it destroys the event and releases the buffers it keeps alive.
struct ProofTask {
  // The compact PlainProof bytes; valid once proof_event has completed.
  std::shared_ptr<std::vector<uint8_t>> host_proof;
  // Recorded on the proof stream right after the device-to-host copy of the
  // proof. A null event means the bytes were already in host memory when the
  // task was made, so there is nothing to wait for.
  CudaEvent proof_event;
  // The host sources of the proof stream's uploads (the proof template and its
  // copy jobs): they must stay alive until the copies have run, which the
  // proof worker knows only after proof_event.
  std::shared_ptr<const void> copy_sources;
  MiningJob job;                // generation and job id decide whether the proof is obsolete
  std::string job_key_hex;      // 64 lowercase hex digits
  Hash32 gpu_a_root{};
  Hash32 gpu_b_root{};
  Hash32 gpu_a_noise_seed{};
  Hash32 gpu_b_noise_seed{};
  // Debug-transcript replay results; meaningful only when debug_transcript is set.
  Hash32 cpu_replay_kernel_hash{};
  Hash32 cpu_rank_local_hash{};
  Hash32 kernel_transcript_hash{};
  std::array<uint8_t, 64> cpu_transcript{};
  std::array<uint8_t, 64> kernel_transcript{};
  std::string kernel_transcript_match;
  int64_t start_ns = 0;  // steady clock, just before the proof buffer was reserved
  int64_t fill_ns = 0;   // steady clock, just before the compact copy was issued
  bool debug_transcript = false;

  ProofTask() = default;
  ProofTask(ProofTask&&) noexcept = default;
  ProofTask& operator=(ProofTask&&) noexcept = default;
  ProofTask(const ProofTask&) = delete;
  ProofTask& operator=(const ProofTask&) = delete;
};

// One encoded share waiting for the pool.
struct SubmitItem {
  std::string proof_b64;  // standard base64 of the proof bytes
  MiningJob job;          // the job the share answers
};

// The DEBUG "plainproof backend=gpu ..." line of an encoded proof. Times are
// steady-clock nanoseconds: the awaited copy (sync), encoding start and end.
std::string plainproof_line(const ProofTask& task, size_t b64_chars, int64_t sync_ns, int64_t encode_start_ns,
                            int64_t encode_end_ns);

}  // namespace korvane
