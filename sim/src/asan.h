#pragma once
// KV_SIM_ASAN: defined when the CPU device is built with AddressSanitizer
// (GCC's and Clang's ways of saying so), with the sanitizer's interface.

#if defined(__SANITIZE_ADDRESS__)
#define KV_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_SIM_ASAN 1
#endif
#endif

#if defined(KV_SIM_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
