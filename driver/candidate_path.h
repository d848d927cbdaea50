#pragma once

// A jackpot of an attempt turned into a share: its opening indices, the
// "found_candidate" line, the proof assembled on the GPU on the proof stream,
// and the hand-off to the asynchronous submitter or a synchronous submission.

#include "pool/mining_job.h"
#include "proof/job_key.h"
#include "xk/xk_candidate.h"

#include <string>
#include <string_view>

namespace korvane {

struct MiningSession;

// The candidate path of a serial-loop hit: the proof reads the snapshots of A,
// B and the key, taken on the mining stream before the next attempt overwrites
// them. xk: the attempt's first xk candidate when the xk search ran (its 16 x 16
// tile is opened; a tile outside the matrix is dropped with an ERROR line),
// else null (the header's report is opened).
void handle_serial_candidate(MiningSession& session, const MiningJob& job, const JobKey& key,
                             const XkCandidate* xk = nullptr);

enum class SubmitVerdict { Error, Dropped, Submitted };

// The classification of a synchronous reply by exact substring tests: an
// "error" member that is not null is an error (even with "dropped":true), else
// "dropped":true is a share lost to a reconnect, else it was submitted.
SubmitVerdict classify_submit_reply(std::string_view reply);

// A synchronous submission's reply classified and reported: ERROR
// "submission_error response=...", WARN "dropped reason=stratum_reconnect", or
// INFO "submitted job=..." with the job's difficulty added to the meter.
void report_submit_reply(MiningSession& session, const MiningJob& job, const std::string& reply);

}  // namespace korvane
