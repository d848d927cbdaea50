#pragma once

// The debug replays of one hit that the serial loop's candidate path runs:
// the debug-dump replay of "--debug-dump" (jackpot_debug_dump.h) and the
// debug-transcript replay of HEADLESS_MINER_DEBUG_TRANSCRIPT
// (transcript_replay.h), on the session's workspace after the attempt's
// stream has finished.

#include "backends/host_signal.h"
#include "driver/diagnostics/transcript_replay.h"
#include "pool/mining_job.h"
#include "proof/opening_indices.h"

namespace korvane {

struct MiningSession;

// Copies the commitment seeds and replays the dump of the hit the header reports.
void replay_debug_dump(const MiningSession& session, const HostSignalHeader& header);

// Logs "jackpot_verify" and "transcmp" and returns the results the proof task carries.
TranscriptReplayResult replay_debug_transcript(const MiningSession& session, const OpeningIndices& indices,
                                               const HostSignalHeader& header, const HitCommitment& commitment,
                                               const MiningJob& job);

}  // namespace korvane
