#pragma once

#include "app/config.h"

#include <cstdint>

namespace korvane {

// The whole mining life of one GPU: set-up, exactly one attempt loop, end.
// Works on its own Config copy. Returns 0 after a normal end; every
// std::exception is logged (ERROR, component "miner", error="...") and gives 1.
// Sets the calling thread's log label to "<ordinal>:<device name>".
int32_t run_miner(Config config, int32_t device, int32_t index, int32_t device_count);

}  // namespace korvane
