#pragma once
// The CPU device's encoding of an mbarrier's 8 bytes, and the one update every
// mbarrier operation (and a landing bulk copy) makes.

#include <cstdint>
#include <string>

namespace korvane::sim {

class BlockRunner;
class ClusterRun;

// bits 0..19 arrivals pending in the current phase, 20..39 arrivals of every
// phase (0: not initialised), 40..60 the transaction count (21-bit two's
// complement), 63 the current phase's parity.
struct MbarrierWord {
  std::uint32_t pending = 0;
  std::uint32_t expected = 0;
  std::int32_t tx = 0;
  std::uint32_t parity = 0;
};
MbarrierWord decode_mbarrier(std::uint64_t bits);
std::uint64_t encode_mbarrier(const MbarrierWord& word);

constexpr std::uint32_t kMbarrierMaxCount = (1u << 20) - 1;

// Raises the transaction count by tx (which may be negative), then takes
// `arrivals` arrivals; a phase with no pending arrival and no pending
// transaction completes. The barrier lives in block `rank` of `cluster`, whose
// threads polling it are woken. Returns why the update is invalid ("" when it
// is not); an invalid update leaves the barrier unchanged.
std::string update_mbarrier(ClusterRun& cluster, unsigned rank, std::uint64_t* barrier, std::int64_t tx,
                            std::uint32_t arrivals);

// Checked when a block ends, after the copies into it have landed: every
// mbarrier it initialised and did not invalidate must be between phases, with
// no arrival and no transaction of an unfinished phase. A kernel whose
// arrivals match its barriers' counts ends every barrier's use on a phase
// boundary; one whose count is short or long leaves arrivals behind (a count
// one short completes each phase early, and the arrival left over opens the
// next). Returns the message naming the kernel, the block and each such
// barrier, or "" when there is none. A word overwritten since its init (it no
// longer holds the count it was given) is memory put to other use, not a
// barrier.
std::string unfinished_mbarrier_phases(BlockRunner& runner);

}  // namespace korvane::sim
