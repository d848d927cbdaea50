/*
 * Runs the two debug replays of one hit on the session's workspace. replay_debug_dump hands the
 * dump buffers, the raw and noised operands and the two noise seeds to the device dump replay.
 * replay_debug_transcript gathers the opened noised rows, replays the transcript on the CPU and
 * logs the hash verdict. It then copies the block tile, searches for the kernel's transcript
 * fragment, logs the comparison and returns the filled result.
 */
#include "driver/diagnostics/hit_debug_replays.h"

#include "app/log.h"
#include "driver/device_copies.h"
#include "driver/device_rows.h"
#include "driver/diagnostics/jackpot_debug_dump.h"
#include "driver/mining_session.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>

namespace korvane {
void replay_debug_dump(const MiningSession& s, const HostSignalHeader& header) {
  // The Hopper search runs its ordinary kernel under --debug-dump and records
  // no per-step entries: replaying its untouched buffers would report a false
  // divergence at step 0. Its hits are still replayed by the debug transcript.
  // The line is the replay's own, on standard output like its other lines.
  if (std::string_view(s.gpu.backend->name) == "hopper_sm90") {
    std::cout << "jackpot_debug skipped backend=hopper_sm90 reason=no_per_step_dump\n" << std::flush;
    return;
  }
  const GpuWorkspace& w = *s.buffers.workspace;
  // Only the seeds are copied to the host here, because the dump replay takes them as host bytes
  // and everything else as device pointers.
  const Hash32 a_noise_seed = copy_hash32(w.a_noise_seed, "copy debug GPU A noise seed");
  const Hash32 b_noise_seed = copy_hash32(w.b_noise_seed, "copy debug GPU B noise seed");
  replay_jackpot_debug_dump(s.config, *s.gpu.backend, header, s.buffers.dump_entries.as<const TovinHeadlessJackpotDumpEntry>(),
                            s.buffers.dump_values.as<const int32_t>(), s.buffers.dump_value_counts.as<const uint32_t>(),
                            w.a.as<const int8_t>(), w.b.as<const int8_t>(), w.a_noised.as<const int8_t>(),
                            w.b_noised.as<const int8_t>(), a_noise_seed.data(), b_noise_seed.data());
}

TranscriptReplayResult replay_debug_transcript(const MiningSession& s, const OpeningIndices& indices,
                                               const HostSignalHeader& header, const HitCommitment& commitment,
                                               const MiningJob& job) {
  const GpuWorkspace& w = *s.buffers.workspace;
  const int32_t k = s.config.k;
  TranscriptReplayInputs in;
  in.indices = indices;
  in.k = k;
  in.rank = s.config.rank;
  // The commitment's A noise seed serves as the replay key.
  in.key = commitment.a_noise_seed;
  std::memcpy(in.kernel_transcript.data(), header.transcript, in.kernel_transcript.size());
  std::memcpy(in.kernel_hash.data(), header.kernel_hash, in.kernel_hash.size());
  in.a_rows = gather_device_rows(w.a_noised.data(), indices.rows, k, "copy A' debug rows");
  in.b_rows = gather_device_rows(w.b_noised.data(), indices.cols, k, "copy B' debug rows");
  TranscriptReplayResult result = replay_transcript(in);
  // The verdict compares the kernel hash copied from the header with the CPU replay's hash, and
  // its level decides how the log event is reported.
  const TranscriptVerdict verdict = transcript_verdict(in.kernel_hash, result.cpu_replay_hash);
  log_event(verdict.level, "jackpot_verify", verdict.message);
  in.tile_height = header.tile_height;
  in.tile_width = header.tile_width;
  // A negative tile height or width from the header is clamped to 0, so the copies read no rows
  // instead of converting a negative count to a huge unsigned one.
  const uint64_t th = static_cast<uint64_t>(std::max(header.tile_height, 0));
  const uint64_t tw = static_cast<uint64_t>(std::max(header.tile_width, 0));
  // The tile starts at row tile_row * tile_height. For example, tile_row 3 with height 128 copies
  // rows 384 to 511 of A'.
  in.a_tile = copy_device_rows(w.a_noised.data(), header.tile_row * th, th, k, "copy A' debug tile");
  in.b_tile = copy_device_rows(w.b_noised.data(), header.tile_col * tw, tw, k, "copy B' debug tile");
  // The fragment search runs after the replay and uses the tile fields set just above.
  result.match = find_transcript_fragment(in);
  log_info("transcmp", transcmp_message(in, result, job.job_id, commitment));
  return result;
}

}  // namespace korvane
