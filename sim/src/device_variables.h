#pragma once
// The CPU device's side of __constant__ and __device__ variables
// (korvane_sim/device_variable.h).

#include "korvane_sim/device_variable.h"

namespace korvane::sim {

// Puts every device's copy of every variable back to its initializer, as a
// module loaded afresh has it (set_devices: new devices).
void reset_variable_copies();

}  // namespace korvane::sim
