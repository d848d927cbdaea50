#pragma once

// Device-facing decisions of the xk pipeline for compute capability 12.x.

#include <string_view>

namespace korvane {

// The name test of an xk model: contains "5080", "5090" or "RTX PRO 6000" (case-sensitive).
bool is_xk_model_name(std::string_view name);

// is_xk_model_name of the device's name.
// Cached per thread for the last device asked; false when its properties
// cannot be read (and that answer is cached too).
bool is_xk_gpu_model(int device);

// Whether xk may run on a compute-capability-12 device. TOVIN_XK_SM120, read at
// every call, decides when set: off when its first character is 0, F, f, N or n,
// on otherwise (the empty value included). Unset: is_xk_gpu_model(device).
bool xk_sm120_switch(int device);

}  // namespace korvane
