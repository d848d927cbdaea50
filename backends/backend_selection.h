#pragma once

// Choice of the one MiningBackend of a mining device: by the name the user
// forced (--force-backend / HEADLESS_MINER_FORCE_BACKEND) or from the device's
// compute capability, multiprocessor count, name and memory.

#include "backends/mining_backend.h"

#include <cuda_runtime.h>

#include <string_view>

namespace korvane {

struct Config;

// The refusal of a forced name that matches none of the accepted names. The two
// table names also accepted for the datacenter backends are not listed in it.
inline constexpr const char* kForceBackendRefusal =
    "HEADLESS_MINER_FORCE_BACKEND/--force-backend must be volta, turing, ampere, cmp170hx, cmp170hx-dp2a, "
    "cmp170hx-scalar, ada, hopper, blackwell, blackwell-native, blackwell-b200, or blackwell-b300";

// Config::force_backend when not empty, else the automatic choice. Throws
// std::runtime_error(kForceBackendRefusal) for an unknown forced name. Pure.
const MiningBackend* select_mining_backend(const Config& config, const cudaDeviceProp& properties);

// The table of a forced name (exact, case-sensitive match); throws as above.
const MiningBackend* forced_mining_backend(std::string_view name);

// The automatic choice; always finds a table. Never returns blackwell_sm120,
// cmp170hx_dp2a_int or cmp170hx_scalar_int (those are reached only by name).
const MiningBackend* automatic_mining_backend(const cudaDeviceProp& properties);

// The NVIDIA CMP 170HX among compute-capability-8.0 devices, recognised by name
// (and, for the generic "NVIDIA Graphics Device" name, by 7 to 12 GiB of memory).
bool is_cmp170hx_device(const cudaDeviceProp& properties);

}  // namespace korvane
