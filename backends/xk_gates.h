#pragma once

// Whether the native xk pipeline applies to the calling thread's current CUDA
// device. The job key, the pool client and the mining driver ask these gates;
// none of them reads TOVIN_XK_OFF itself. The gates never fail: a failed
// runtime query answers false.

namespace korvane {

// True for compute capability 8.6, 8.7 and 8.9, and for 12.x when
// xk_sm120_switch allows the device. Cached per thread for the last device asked.
bool xk_device_supported();

// False when TOVIN_XK_OFF was present (any value, empty included) at the first
// gate call in the process; else xk_device_supported().
bool xk_enabled();

// Compute capability 12.x with xk_enabled() false.
bool sm12x_without_xk();

// The process-wide switch behind xk_enabled(): TOVIN_XK_OFF was present at the
// first call. Read once; later changes of the environment are not seen. (On
// the CPU device a test's reset of the device state, korvane_sim/control.h,
// also drops this answer and the per-thread caches.)
bool xk_off_requested();

}  // namespace korvane
