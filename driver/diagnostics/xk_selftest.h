#pragma once

// The xk self-test of --xk-selftest: after the headless benchmark's
// preparation, the xk runtime search generates and searches the same operands,
// the first candidates are replayed on the CPU from the workspace's noised
// rows, and the generating search is timed. Lines of component "xk".

#include <array>
#include <cstdint>

namespace korvane {

struct MiningSession;

// Words 0..6 all ones, word 7 0x0000FFFF: hashes whose top 16 bits are zero.
inline constexpr std::array<uint32_t, 8> kXkSelftestTarget = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                                              0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x0000FFFFu};

// Launches of the generating search that the throughput line times.
inline constexpr int32_t kXkSelftestTimedLaunches = 80;

// 0 when every replayed candidate meets the target, else 1 (also without an
// xk module or without candidates). The run's workspace holds the prepared
// operands; target: the self-test's target (the tests pass a wider one, and
// fewer timed launches: on the CPU device each takes seconds).
int32_t run_xk_selftest(MiningSession& s, const std::array<uint32_t, 8>& target = kXkSelftestTarget,
                        int32_t timed_launches = kXkSelftestTimedLaunches);

}  // namespace korvane
