#pragma once

// How every selected GPU's primary context schedules the host thread that
// waits on it: spin with --cuda-schedule-spin, blocking-sync otherwise. Set once
// per process, before any mining thread starts, and only on contexts that are
// not active yet: an active context keeps its flags until the process restarts.

#include <cuda.h>

#include "app/config.h"
#include "app/cuda_driver_api.h"

namespace korvane {

// Scheduling flags of the driver API (the low three bits of a context's flags).
inline constexpr unsigned int kCtxSchedSpin = 1;          // CU_CTX_SCHED_SPIN
inline constexpr unsigned int kCtxSchedBlockingSync = 4;  // CU_CTX_SCHED_BLOCKING_SYNC
inline constexpr unsigned int kCtxSchedMask = 7;
inline constexpr int kPrimaryContextActive = 708;  // CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE

// Returns for CUDA_SUCCESS; otherwise throws std::runtime_error
// "<label>: <error name>[: <description>]", the name "CUDA_ERROR" when the
// driver has none for the code.
void check_cu(CUresult result, const char* label);
void check_cu(const CudaDriverApi& api, CUresult result, const char* label);

// cuInit, then per device of Config::devices in order: set the requested
// scheduling flag on an inactive primary context (708 from the set, the context
// became active meanwhile, is a warning); an active one with other flags keeps
// them and is warned about. Ends with INFO "scheduling=spin|blocking-sync".
// All lines carry the label "system". Throws through check_cu for cuInit,
// cuDeviceGet and a failed cuDevicePrimaryCtxSetFlags.
void configure_primary_contexts(const Config& config);
void configure_primary_contexts(const Config& config, const CudaDriverApi& api);

}  // namespace korvane
