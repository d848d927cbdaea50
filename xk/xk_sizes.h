#pragma once

// The xk matrix sizes and the default batch, from the environment or from the
// calling thread's current CUDA device. Every query failure turns into a
// default, never an error; nothing is logged, and every variable is read
// again at each call.

#include <cstdint>
#include <string>

namespace korvane {

// The common dimension of every xk product.
inline constexpr int64_t kWrK = 4096;
// kWrM and kWrN of a thread before xk_init sets them.
inline constexpr int64_t kXkInitialSize = 15104;

// 10 * major + minor of the current device; 0 when a query fails.
int xk_compute_capability();
// cc 86 or 87; a negative cc means the current device's.
bool xk_is_sm86_87(int cc);
// cc exactly 120 and xk_sm120_switch on for the current device; a negative cc
// means the current device's.
bool xk_sm120_enabled(int cc);

// kWrM from the current device's L2 cache: 15104 from 60 MiB, 10240 from
// 40 MiB, else (or when a query fails) 6656.
int64_t xk_default_size();

// TOVIN_XK_M when it parses whole (strtoll) above 255, rounded down to a multiple of
// 256; else 13824 on compute capability 12.0 with the sm_120 switch on, 32768
// on 8.6 and 8.7, else xk_default_size().
int64_t xk_m();
// TOVIN_XK_N as TOVIN_XK_M is read; else xk_m().
int64_t xk_n();

// Nonces per native launch from the current device's memory: 64, 32 or 16 at
// >= 15, >= 10.5, < 10.5 GiB; 8, 4, 4 on compute capability 8.6 and 8.7.
int xk_auto_batch();

// The value of a size variable: set, a whole number (strtoll) above 255, rounded down
// to a multiple of 256; else 0.
int64_t xk_size_from_env(const char* name);

// The largest kWrM and kWrN the engine can address: a run's m and n are 32-bit.
inline constexpr int64_t kXkMaxSize = 2147483392;  // 2^31 - 256

// The start-up check of TOVIN_XK_M and TOVIN_XK_N. A value that is not a whole
// number logs WARN component "xk" "<NAME> is not a whole number, using the
// default" (and is ignored, as always); the result is empty, or for a size
// above kXkMaxSize the refusal "<NAME>=<size> is above the largest xk size
// 2147483392".
std::string xk_size_refusal();

}  // namespace korvane
