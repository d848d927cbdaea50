#pragma once

// The two offline tools of the native xk search. Both run on device 0 in a
// driver context of their own, independent of any mining run and of the
// thread's xk context, load the xk module as mining does and report a failed
// driver call as one "[xk] DRV" line on stderr with exit code 1. Device memory
// and the context are left to the end of the process.

#include <cstdint>

namespace korvane {

// Times `iters` batches of kernels 0, 1 and 3 on synthetic inputs (iters below
// 1: 40, batch below 1: 64) and prints one rate line on stdout; 0, or 1 after
// a failure line. The planes and B are 16384 x 4096, or TOVIN_XK_M / TOVIN_XK_N
// rows when those are set.
int xk_native_bench(int32_t iters, int32_t batch);

// Runs kernel 0 once for a fixed job and checks every lane's a_noise_seed
// against the commitment chain computed on the host; prints one line. 0 when
// every lane agrees, 2 when one differs, 1 after a failure line. batch below 1
// means 64.
int xk_native_selftest(int32_t batch);

}  // namespace korvane
