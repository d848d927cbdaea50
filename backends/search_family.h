#pragma once

// The candidate family each backend's search kernels mine (candidate_family.h)
// against the family a device's job key names (select_kernel_family): a proof
// opens the cells its key's family names, so a pairing whose kernel mines
// another family sends shares the pool rejects, and is refused at start.

#include "backends/mining_backend.h"
#include "proof/job_key.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

// The family the backend's search mines; empty for the datacenter Blackwell
// tables, whose searches end the process before any candidate.
std::optional<KernelFamily> backend_search_family(const MiningBackend& backend);

// "" when the backend's search mines the family the job key names on a device
// of compute capability major.minor without xk; otherwise the line refusing
// the pairing, e.g. "blackwell_sm120 mines the compute-capability-12 candidate
// family, but on a compute capability 9.0 device the job key and the proofs
// name the default family, so the pool would reject every share: remove
// --force-backend (HEADLESS_MINER_FORCE_BACKEND) to mine with the device's own
// backend".
std::string backend_family_refusal(const MiningBackend& backend, int32_t cc_major, int32_t cc_minor);

}  // namespace korvane
