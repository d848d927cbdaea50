#pragma once

// When queued share work belongs to a job that a newer one has replaced. The
// active job is the one the job source handed out last; generation 0 marks work
// of a job that did not come from mining.notify. While no job is active
// (active generation 0) nothing is obsolete.

#include "pool/mining_job.h"

#include <cstdint>
#include <string>

namespace korvane {

// Where the submitter tests work: at hand-off, after the proof copy was awaited,
// after encoding, and just before submission.
enum class DropStage { Enqueue, Proof, ProofEncoded, Submit };

const char* drop_stage_name(DropStage stage);

// The purge at a job change: every lower generation goes, generation 0 included.
bool purged_by_new_job(uint64_t generation, uint64_t active_generation);

// The stage tests. Enqueue drops every lower generation (0 included); the later
// stages spare generation 0, and Submit also drops work whose job id differs
// from a non-empty active job id.
bool obsolete_at(DropStage stage, const MiningJob& job, uint64_t active_generation, const std::string& active_job_id);

// "dropped reason=obsolete_job stage=<stage> job=<id> generation=<g> active_generation=<A>"
std::string obsolete_drop_line(DropStage stage, const MiningJob& job, uint64_t active_generation);

// "dropped reason=obsolete_job active_job=<id> active_generation=<A> queued_proofs=<P> queued_submits=<S>"
std::string purge_summary_line(const MiningJob& active, uint64_t proofs, uint64_t submits);

// "dropped reason=pool_unavailable_at_stop job=<id> generation=<g>": a share the
// run's stop could not deliver because the pool was gone.
std::string pool_unavailable_drop_line(const MiningJob& job);

// "submission_stalled_at_stop waited_ms=<ms> action=close_pool_connection": a
// stop that no longer waits for a share's reply and shuts the connection.
std::string submission_stalled_line(int64_t waited_ms);

}  // namespace korvane
