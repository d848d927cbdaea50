#pragma once

// An xk candidate turned into a share: the range checks of its 16 x 16 tile,
// the proof of a native candidate (A is the zero matrix with the lane's
// 16-byte tail, so its tree is rebuilt from the tail alone), the proof of an
// xk pipeline attempt from its workspace, and the TOVIN_XK_VERIFY recomputation
// of a native lane.

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "pool/mining_job.h"
#include "proof/job_key.h"
#include "proof/opening_indices.h"
#include "xk/xk_candidate.h"

namespace korvane {

struct GpuWorkspace;
struct MiningSession;
class XkNativeEngine;

inline constexpr uint64_t kXkTailBytes = 16;
// Hits a collect or a hit read decodes at most.
inline constexpr int32_t kXkCandidateCap = 8;

// The tile row .. row + 15, column .. column + 15 lies inside m x n. Row and
// column are read as unsigned 32-bit values and the sums taken in 64 bits, so
// a corrupt code near 2^32 cannot wrap into range.
bool xk_tile_in_range(const XkCandidate& candidate, int32_t m, int32_t n);
// The same and a lane inside the batch (lane read as signed).
bool xk_native_candidate_in_range(const XkCandidate& candidate, int32_t batch, int32_t m, int32_t n);

// The proof of a native candidate, base64: the tail into A's last 16 bytes
// ("xk proof A-tail"), A's tree under the workspace key, the template with
// B's tree of the job's set-up, the proof assembled on `stream` (synchronous).
std::string xk_native_proof(MiningSession& session, const OpeningIndices& indices, const uint8_t* tail,
                            cudaStream_t stream);

// The proof of an xk pipeline attempt, base64: the attempt's key into w's key
// ("wpipe proof key"), both trees of w, the proof assembled on `stream`.
std::string xk_pipeline_proof(MiningSession& session, GpuWorkspace& w, const JobKey& key,
                              const OpeningIndices& indices, cudaStream_t stream);

// TOVIN_XK_VERIFY: recomputes on the workspace what kernels 0 and 1 made of the
// lane (A with its tail, root, commitment, noise, noised rows), hashes the
// tile's transcript keyed by the lane's seed as the GPU holds it and compares
// it with the job's target; prints the "[xk-verify]" line. True when valid.
// A seed that cannot be read throws std::runtime_error("xk native: lane seed
// read failed"), which ends the run.
bool verify_xk_native_candidate(MiningSession& session, XkNativeEngine& engine, int32_t slot,
                                const XkCandidate& candidate, const OpeningIndices& indices, const uint8_t* tail,
                                const MiningJob& job, cudaStream_t stream);

}  // namespace korvane
