#pragma once

// Devices as the runtime would report them, with the backend each one gets from
// the automatic selection and the word the device list shows for it.

#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace korvane::testing_devices {

inline constexpr uint64_t kGib = 1ull << 30;

inline cudaDeviceProp make_props(int major, int minor, int sms = 80, const std::string& name = "Test GPU",
                                 uint64_t memory = 16 * kGib) {
  cudaDeviceProp p;
  std::memset(&p, 0, sizeof(p));
  p.major = major;
  p.minor = minor;
  p.multiProcessorCount = sms;
  std::strncpy(p.name, name.c_str(), sizeof(p.name) - 1);
  p.totalGlobalMem = memory;
  return p;
}

struct DeviceCase {
  int major, minor, sms;
  const char* name;
  uint64_t memory;
  const char* table;  // automatic selection
  const char* word;   // device list
};

inline const DeviceCase kDeviceCases[] = {
    {7, 0, 80, "Tesla V100", 16 * kGib, "volta_sm70", "volta"},
    {7, 5, 40, "Tesla T4", 16 * kGib, "turing_sm75", "turing"},
    // No rule of their own: the ampere fallback, listed as unsupported.
    {7, 2, 8, "Xavier", 16 * kGib, "ampere_sm8x", "unsupported"},
    {6, 1, 28, "GTX 1080 Ti", 11 * kGib, "ampere_sm8x", "unsupported"},
    {5, 0, 16, "GTX 750", 2 * kGib, "ampere_sm8x", "unsupported"},
    {11, 0, 20, "Thor", 64 * kGib, "ampere_sm8x", "unsupported"},
    {13, 0, 20, "future", 64 * kGib, "ampere_sm8x", "unsupported"},
    {10, 0, 148, "B200", 180 * kGib, "blackwell_b200_sm100", "blackwell-b200"},
    {10, 1, 148, "B200", 180 * kGib, "blackwell_b200_sm100", "blackwell-b200"},
    {10, 2, 148, "B200", 180 * kGib, "blackwell_b200_sm100", "blackwell-b200"},
    {10, 3, 148, "B300", 270 * kGib, "blackwell_b300_sm103", "blackwell-b300"},
    {10, 7, 148, "B300", 270 * kGib, "blackwell_b300_sm103", "blackwell-b300"},
    {12, 0, 170, "NVIDIA GeForce RTX 5090", 32 * kGib, "blackwell_native_sm120", "blackwell-native"},
    {12, 1, 48, "GB10", 120 * kGib, "blackwell_native_sm120", "blackwell-native"},
    {9, 0, 132, "H100", 80 * kGib, "hopper_sm90", "hopper"},
    {8, 9, 128, "RTX 4090", 24 * kGib, "ada_sm89", "ada"},
    {8, 8, 128, "8.8", 24 * kGib, "ampere_sm8x", "ampere"},
    {8, 6, 82, "RTX 3090", 24 * kGib, "ampere_sm8x", "ampere"},
    {8, 7, 16, "Orin", 32 * kGib, "ampere_sm8x", "ampere"},  // xk-supported, yet the ampere table
    // The CMP 170HX: 8.0 with exactly 70 SMs and a CMP name, or the generic name with 7 to 12 GiB.
    {8, 0, 108, "NVIDIA CMP 170HX", 8 * kGib, "ampere_sm8x", "ampere"},
    {8, 0, 70, "NVIDIA CMP 170HX", 8 * kGib, "cmp170hx_sm80", "cmp170hx"},
    {8, 0, 70, "CMP", 40 * kGib, "cmp170hx_sm80", "cmp170hx"},
    {8, 0, 70, "NVIDIA A100", 8 * kGib, "ampere_sm8x", "ampere"},
    {8, 0, 70, "NVIDIA Graphics Device", 8 * kGib, "cmp170hx_sm80", "cmp170hx"},
    {8, 0, 70, "NVIDIA Graphics Device", 12 * kGib + kGib / 2, "ampere_sm8x", "ampere"},
    {8, 0, 70, "NVIDIA Graphics Device", 7 * kGib, "cmp170hx_sm80", "cmp170hx"},
    {8, 0, 70, "NVIDIA Graphics Device", 12 * kGib, "cmp170hx_sm80", "cmp170hx"},
    {8, 0, 70, "NVIDIA Graphics Device", 7 * kGib - 1, "ampere_sm8x", "ampere"},
    {8, 0, 70, "NVIDIA Graphics Device", 12 * kGib + 1, "ampere_sm8x", "ampere"},
    {8, 6, 70, "NVIDIA CMP 170HX", 8 * kGib, "ampere_sm8x", "ampere"},
};

inline cudaDeviceProp make_props(const DeviceCase& c) { return make_props(c.major, c.minor, c.sms, c.name, c.memory); }

}  // namespace korvane::testing_devices
