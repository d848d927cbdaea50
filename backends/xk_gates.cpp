#include "backends/xk_gates.h"

#include "xk/gate_cache.h"
#include "xk/xk_device_gates.h"

#include <cuda_runtime.h>

#include <cstdlib>

namespace korvane {
namespace {

thread_local GateCache supported_cache;
ReadOnceSwitch xk_off_switch;  // TOVIN_XK_OFF present at the first read

bool query_supported(int device) {
  int major = 0;
  int minor = 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) return false;
  if (cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess) return false;
  if (major == 8) return minor == 6 || minor == 7 || minor == 9;
  if (major == 12) return xk_sm120_switch(device);
  return false;
}

}  // namespace

bool xk_device_supported() {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) return false;  // nothing cached
  return supported_cache.answer(device, query_supported);
}

bool xk_off_requested() {
  return xk_off_switch.get([] { return std::getenv("TOVIN_XK_OFF") != nullptr; });
}

bool xk_enabled() { return !xk_off_requested() && xk_device_supported(); }

bool sm12x_without_xk() {
  int device = -1;
  int major = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return false;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) return false;
  return major == 12 && !xk_enabled();
}

}  // namespace korvane
