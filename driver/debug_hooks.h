#pragma once

// The points where a debug mode plugs into a run: the workspace preparation,
// the serial loop's search and the serial candidate path. run_miner installs
// them (driver/diagnostics/debug_modes.h) only when --debug-dump or the debug
// transcript is on; without them (MiningSession::debug null) the run prepares,
// mines and proves as usual. A run with hooks mines each serial attempt on the
// mining stream alone, and outside a dry run its workspace keeps the
// snapshots. A hook the run's modes do not need is left empty.

#include "backends/host_signal.h"
#include "backends/mining_backend.h"
#include "driver/hit_commitment.h"
#include "pool/mining_job.h"
#include "pool/proof_task.h"
#include "proof/opening_indices.h"

#include <functional>

namespace korvane {

struct MiningSession;
struct WorkspacePlan;

struct DebugHooks {
  // prepare_workspace, once the plan is checked: the mode's own device buffers
  // for the plan (replacing those of the previous shape).
  std::function<void(MiningSession&, const WorkspacePlan&)> workspace_planned;
  // The serial attempt's search on the mining stream, in place of the fused
  // search, after the noise factors.
  std::function<void(MiningSession&, const SparseSearchArgs&)> search;
  // A serial-loop candidate, after its "found_candidate" line and before the
  // dry-run check.
  std::function<void(const MiningSession&, const HostSignalHeader&)> candidate_found;
  // Before a serial-loop candidate's proof: reported is the candidate the
  // search reported (before a compute-capability-12 resolve); what the mode
  // finds travels in the proof task.
  std::function<void(const MiningSession&, const OpeningIndices& reported, const HostSignalHeader&,
                     const HitCommitment&, const MiningJob&, ProofTask&)>
      proving;
};

}  // namespace korvane
