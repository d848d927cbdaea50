#pragma once

// The driver-side start shared by the xk offline tools: driver, device 0, an
// own context, the device name, the module and its kernels, device buffers.
// Each step prints its "[xk] DRV" line on failure and reports false.

#include <cuda.h>

#include <array>
#include <cstddef>

#include "xk/xk_error_lines.h"

namespace korvane {

struct XkToolDevice {
  CUdevice dev = 0;
  CUcontext ctx = nullptr;
  CUmodule mod = nullptr;
  std::array<char, 256> name{};  // zeroed when the driver cannot name the device
};

// cuInit, device 0, an own context current on this thread, the name, the module.
bool start_xk_tool(XkToolDevice& device);

// A device buffer of `bytes`, with the tool's label on failure.
bool xk_tool_alloc(CUdeviceptr& buffer, size_t bytes, const char* label, int line);

// A kernel of the module by number (xk_kfn), with the tool's label on failure.
bool xk_tool_kernel(const XkToolDevice& device, CUfunction& function, int number, const char* label, int line);

}  // namespace korvane
