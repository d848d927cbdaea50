#include "driver/candidate_path.h"

#include "app/cuda_owners.h"
#include "app/log.h"
#include "backends/xk_gates.h"
#include "driver/candidate_indices.h"
#include "driver/device_copies.h"
#include "driver/hit_debug_replays.h"
#include "driver/mining_session.h"
#include "driver/not_available.h"
#include "driver/xk_share.h"
#include "pool/gateway_requests.h"
#include "pool/steady_clock.h"
#include "proof/base64.h"
#include "proof/gpu_plain_proof.h"
#include "proof/gpu_proof_assembly.h"
#include "proof/gpu_proof_template.h"
#include "xk/xk_resolve.h"

#include <array>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace korvane {
namespace {

std::string seconds_text(int64_t from_ns, int64_t to_ns) {
  std::ostringstream os;
  os << static_cast<double>(to_ns - from_ns) / 1e9;
  return os.str();
}

// kernel_hash: the header's hash, or the CPU resolve's when the resolve step ran.
std::string found_candidate_line(const OpeningIndices& idx, const HostSignalHeader& h, const MiningJob& job,
                                 const uint8_t* kernel_hash) {
  return "found_candidate rows=" + std::to_string(idx.rows.size()) + " cols=" + std::to_string(idx.cols.size()) +
         " tile_m=" + std::to_string(h.tile_row) + " tile_n=" + std::to_string(h.tile_col) + " job=" + job.job_id +
         " kernel_hash=" + hex32(kernel_hash);
}

// Copies A, B and the key into their snapshots on the mining stream and makes
// the proof stream wait for them; the returned event lives until the path ends.
CudaEvent snapshot_operands(MiningSession& s) {
  GpuWorkspace& w = *s.buffers.workspace;
  const cudaStream_t mining = s.gpu.mining_stream.get();
  check_cuda(cudaMemcpyAsync(w.a_snapshot.data(), w.a.data(), w.a.size(), cudaMemcpyDeviceToDevice, mining),
             "snapshot A");
  check_cuda(cudaMemcpyAsync(w.b_snapshot.data(), w.b.data(), w.b.size(), cudaMemcpyDeviceToDevice, mining),
             "snapshot B");
  check_cuda(cudaMemcpyAsync(w.job_key_snapshot.data(), w.job_key.data(), w.job_key.size(), cudaMemcpyDeviceToDevice,
                             mining),
             "snapshot key");
  CudaEvent event;
  create_blocking_event(event, "create snapshot event");
  check_cuda(cudaEventRecord(event.get(), mining), "record snapshot event");
  check_cuda(cudaStreamWaitEvent(s.gpu.proof_stream.get(), event.get(), 0), "proof waits for snapshot");
  return event;
}

void check_capacities(const GpuWorkspace& w, const GpuProofTemplate& t) {
  if (t.bytes.size() > w.proof.size()) throw std::runtime_error(kGpuProofBufferTooSmall);
  if (t.chunk_jobs.size() > w.chunk_jobs.size()) throw std::runtime_error(kGpuProofChunkBufferTooSmall);
  if (t.node_jobs.size() > w.node_jobs.size()) throw std::runtime_error(kGpuProofNodeBufferTooSmall);
}

template <typename T>
void upload(void* device, const std::vector<T>& host, cudaStream_t stream, const char* label) {
  if (host.empty()) return;
  check_cuda(cudaMemcpyAsync(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, stream), label);
}

}  // namespace

void report_submit_reply(MiningSession& s, const MiningJob& job, const std::string& reply) {
  switch (classify_submit_reply(reply)) {
    case SubmitVerdict::Error:
      log_event(LogLevel::Error, "share", "submission_error response=" + reply);
      break;
    case SubmitVerdict::Dropped:
      log_event(LogLevel::Warn, "share", "dropped reason=stratum_reconnect");
      break;
    case SubmitVerdict::Submitted:
      log_info("share", "submitted job=" + job.job_id);
      s.link.share_rate.add_share(job.difficulty);
      break;
  }
}

SubmitVerdict classify_submit_reply(std::string_view reply) {
  if (reply.find("\"error\"") != std::string_view::npos && reply.find("\"error\":null") == std::string_view::npos) {
    return SubmitVerdict::Error;
  }
  if (reply.find("\"dropped\":true") != std::string_view::npos) return SubmitVerdict::Dropped;
  return SubmitVerdict::Submitted;
}

void handle_serial_candidate(MiningSession& s, const MiningJob& job, const JobKey& key, const XkCandidate* xk) {
  GpuWorkspace& w = *s.buffers.workspace;
  const HostSignalHeader& header = *w.signal_header.as<const HostSignalHeader>();
  if (xk != nullptr && !xk_tile_in_range(*xk, s.config.m, s.config.n)) {
    log_event(LogLevel::Error, "share", "xk: dropping candidate with out-of-range tile");
    return;
  }
  OpeningIndices indices = xk != nullptr ? xk_candidate_indices(static_cast<uint32_t>(xk->row),
                                                                static_cast<uint32_t>(xk->col))
                                         : compute_opening_indices(header);
  const uint8_t* kernel_hash = reinterpret_cast<const uint8_t*>(header.kernel_hash);
  // The report's own candidate, which the debug transcript checks (the proof
  // opens the resolved sub-tile, whose hash the resolve computed).
  OpeningIndices reported;
  if (xk == nullptr && sm12x_without_xk()) {
    reported = indices;
    // The report names only the tile; the CPU finds the sub-tile (every one is tried).
    OpeningIndices resolved = xk_resolve_jackpot(w.a_noised.as<const int8_t>(), w.b_noised.as<const int8_t>(),
                                                 w.a_noise_seed.as<const uint8_t>(), w.target.as<const uint32_t>(),
                                                 static_cast<int32_t>(header.tile_row),
                                                 static_cast<int32_t>(header.tile_col), s.config, 0xFFFFFFFFu);
    if (resolved.rows.empty()) {
      log_event(LogLevel::Warn, "share", "gemm_resolve_failed action=drop_share");
      log_info("share", found_candidate_line(indices, header, job, indices.kernel_hash.data()));
      return;
    }
    indices = std::move(resolved);
    kernel_hash = indices.kernel_hash.data();
  }
  log_info("share", found_candidate_line(indices, header, job, kernel_hash));
  if (s.config.debug_dump) replay_debug_dump(s, header);
  if (s.config.dry_run) {
    log_event(LogLevel::Debug, "share", "dry_run_skip_plainproof_construction_submission=true");
    return;
  }
  HitCommitment commitment;
  commitment.root_a = copy_hash32(w.root_a, "copy GPU A root");
  commitment.root_b = copy_hash32(w.root_b, "copy GPU B root");
  commitment.a_noise_seed = copy_hash32(w.a_noise_seed, "copy GPU A noise seed");
  commitment.b_noise_seed = copy_hash32(w.b_noise_seed, "copy GPU B noise seed");
  TranscriptReplayResult replay;
  if (s.config.debug_transcript) {
    replay = replay_debug_transcript(s, reported.rows.empty() ? indices : reported, header, commitment, job);
  }

  const int64_t start_ns = steady_now_ns();
  if (s.link.submitter) s.link.submitter->reserve_proof_buffer();
  const CudaEvent snapshot_event = snapshot_operands(s);
  const cudaStream_t proof_stream = s.gpu.proof_stream.get();
  build_operand_tree(w.a_snapshot, w.job_key_snapshot, w.nodes_a, w.layout_a, proof_stream);
  build_operand_tree(w.b_snapshot, w.job_key_snapshot, w.nodes_b, w.layout_b, proof_stream);
  const ProofShape shape{static_cast<uint64_t>(s.config.m), static_cast<uint64_t>(s.config.n),
                         static_cast<uint64_t>(s.config.k), static_cast<uint64_t>(s.config.rank)};
  // The template's vectors are the host sources of the uploads below: they live
  // until the proof event, with the task (or with this path when it waits itself).
  auto sources = std::make_shared<GpuProofTemplate>(build_gpu_proof_template(indices, shape, w.layout_a, w.layout_b));
  const GpuProofTemplate& proof = *sources;
  check_capacities(w, proof);
  upload(w.proof.data(), proof.bytes, proof_stream, "copy GPU proof template");
  upload(w.chunk_jobs.data(), proof.chunk_jobs, proof_stream, "copy GPU proof chunk jobs");
  upload(w.node_jobs.data(), proof.node_jobs, proof_stream, "copy GPU proof node jobs");
  launch_fill_proof(w.a_snapshot.as<const int8_t>(), w.b_snapshot.as<const int8_t>(), w.a_snapshot.size(),
                    w.b_snapshot.size(), w.nodes_a.as<const uint8_t>(), w.nodes_b.as<const uint8_t>(),
                    w.chunk_jobs.as<const GpuProofChunkCopy>(), static_cast<uint32_t>(proof.chunk_jobs.size()),
                    w.node_jobs.as<const GpuProofNodeCopy>(), static_cast<uint32_t>(proof.node_jobs.size()),
                    w.proof.as<uint8_t>(), proof_stream);
  const int64_t fill_ns = steady_now_ns();
  auto host_proof = std::make_shared<std::vector<uint8_t>>(proof.bytes.size(), 0);
  check_cuda(cudaMemcpyAsync(host_proof->data(), w.proof.data(), host_proof->size(), cudaMemcpyDeviceToHost,
                             proof_stream),
             "copy compact GPU proof");
  CudaEvent proof_event;
  create_blocking_event(proof_event, "create proof event");
  check_cuda(cudaEventRecord(proof_event.get(), proof_stream), "record proof event");

  if (s.link.submitter) {
    ProofTask task;
    task.host_proof = host_proof;
    task.proof_event = std::move(proof_event);
    task.copy_sources = sources;
    task.job = job;
    task.job_key_hex = hex32(key.data());
    task.gpu_a_root = commitment.root_a;
    task.gpu_b_root = commitment.root_b;
    task.gpu_a_noise_seed = commitment.a_noise_seed;
    task.gpu_b_noise_seed = commitment.b_noise_seed;
    task.start_ns = start_ns;
    task.fill_ns = fill_ns;
    task.debug_transcript = s.config.debug_transcript;
    task.cpu_replay_kernel_hash = replay.cpu_replay_hash;
    task.cpu_rank_local_hash = replay.cpu_rank_local_hash;
    task.kernel_transcript_hash = replay.kernel_transcript_hash;
    task.cpu_transcript = replay.cpu_transcript;
    task.kernel_transcript = replay.kernel_transcript;
    task.kernel_transcript_match = replay.match;
    s.link.submitter->enqueue(std::move(task));
    return;
  }
  check_cuda(cudaEventSynchronize(proof_event.get()), "GPU proof synchronize");
  const int64_t sync_ns = steady_now_ns();
  const std::string text = base64_encode(*host_proof);
  const int64_t b64_ns = steady_now_ns();
  if (s.link.use_stratum) {
    log_event(LogLevel::Debug, "proof",
              "plainproof backend=gpu raw_bytes=" + std::to_string(host_proof->size()) +
                  " b64_chars=" + std::to_string(text.size()) + " job_key=" + hex32(key.data()) +
                  " gpu_a_root=" + hex32(commitment.root_a.data()) + " gpu_b_root=" + hex32(commitment.root_b.data()) +
                  " gpu_a_noise_seed=" + hex32(commitment.a_noise_seed.data()) +
                  " gpu_b_noise_seed=" + hex32(commitment.b_noise_seed.data()) +
                  " compact_d2h_seconds=" + seconds_text(fill_ns, sync_ns) +
                  " gpu_proof_seconds=" + seconds_text(start_ns, b64_ns) + " b64_seconds=" + seconds_text(sync_ns, b64_ns));
    report_submit_reply(s, job, s.link.client->submit(job, text));
  } else {
    report_submit_reply(s, job, gateway_submit_plain_proof(*s.link.gateway, text, job));
  }
}

}  // namespace korvane
