#pragma once
// Device attribute values shared by cudaDeviceGetAttribute and
// cuDeviceGetAttribute (the two APIs number attributes alike).

#include "korvane_sim/control.h"

namespace korvane::sim {

bool device_attribute(const DeviceSpec& device, int attribute, int& value);

}  // namespace korvane::sim
