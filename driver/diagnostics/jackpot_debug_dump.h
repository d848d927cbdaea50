#pragma once

// The debug-dump replay of a jackpot found by the debug search
// (sparse_headless_mine_debug): copies the winning thread's dump records, its
// opened rows and its block tile from the device, replays them on the CPU and
// writes the "jackpot_debug" lines (jackpot_dump_replay.h). For a divergence
// the rank oracle runs the backend's debug_gemm_tile on the default stream
// with a device-wide synchronisation, so nothing else of the device may run.

#include "app/config.h"
#include "backends/host_signal.h"
#include "backends/mining_backend.h"

#include <cstdint>
#include <iostream>

namespace korvane {

// entries, values, value_counts, a, b, a_noised and b_noised are device
// pointers, the seeds 32 host bytes each. A null dump array does nothing. A bad
// header throws "invalid jackpot debug transcript geometry" before any copy; a
// failed copy, allocation or launch throws through check_cuda with its label.
void replay_jackpot_debug_dump(const Config& config, const MiningBackend& backend, const HostSignalHeader& header,
                               const TovinHeadlessJackpotDumpEntry* entries, const int32_t* values,
                               const uint32_t* value_counts, const int8_t* a, const int8_t* b, const int8_t* a_noised,
                               const int8_t* b_noised, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                               std::ostream& out = std::cout);

}  // namespace korvane
