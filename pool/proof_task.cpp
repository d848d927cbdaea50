/*
 * Builds the DEBUG plainproof line that the proof worker logs after base64-encoding a proof. It
 * reports proof size, job key, GPU roots and noise seeds, three durations in seconds, and the
 * replay hashes and transcripts when debug_transcript is set.
 */
#include "pool/proof_task.h"

#include "app/log.h"

#include <sstream>

namespace korvane {

namespace {

// Nanoseconds as seconds in the stream's default format (6 significant digits).
std::string seconds_text(int64_t ns) {
  std::ostringstream out;
  // Example: 1500000 ns gives "0.0015", and 1234567890 ns gives "1.23457".
  out << static_cast<double>(ns) / 1e9;
  return out.str();
}

}  // namespace

std::string plainproof_line(const ProofTask& task, size_t b64_chars, int64_t sync_ns, int64_t encode_start_ns,
                            int64_t encode_end_ns) {
  // encode_task calls this before it resets host_proof, so the size is normally present; 0 covers
  // a null buffer.
  const size_t raw_bytes = task.host_proof ? task.host_proof->size() : 0;
  // compact_d2h covers the issued copy to the end of the event wait; gpu_proof covers the
  // reservation to the end of encoding; b64 covers encoding alone.
  std::string line = "plainproof backend=gpu raw_bytes=" + std::to_string(raw_bytes) +
                     " b64_chars=" + std::to_string(b64_chars) + " job_key=" + task.job_key_hex +
                     " gpu_a_root=" + hex32(task.gpu_a_root.data()) + " gpu_b_root=" + hex32(task.gpu_b_root.data()) +
                     " gpu_a_noise_seed=" + hex32(task.gpu_a_noise_seed.data()) +
                     " gpu_b_noise_seed=" + hex32(task.gpu_b_noise_seed.data()) +
                     " compact_d2h_seconds=" + seconds_text(sync_ns - task.fill_ns) +
                     " gpu_proof_seconds=" + seconds_text(encode_end_ns - task.start_ns) +
                     " b64_seconds=" + seconds_text(encode_end_ns - encode_start_ns);
  // The transcript fields are appended only for debug tasks, whose replay fields are otherwise
  // meaningless zeros.
  if (task.debug_transcript) {
    line += " cpu_replay_kernel_hash=" + hex32(task.cpu_replay_kernel_hash.data()) +
            " cpu_rank_local_hash=" + hex32(task.cpu_rank_local_hash.data()) +
            " kernel_transcript_hash=" + hex32(task.kernel_transcript_hash.data()) +
            " kernel_transcript=" + hex64(task.kernel_transcript.data()) +
            " cpu_transcript=" + hex64(task.cpu_transcript.data()) +
            " kernel_transcript_match=" + task.kernel_transcript_match;
  }
  return line;
}

}  // namespace korvane
