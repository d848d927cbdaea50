#include "xk/xk_sizes.h"

#include "app/log.h"
#include "app/whole_number.h"
#include "xk/xk_device_gates.h"

#include <cuda_runtime.h>

#include <cstdlib>

namespace korvane {
namespace {

constexpr int64_t kL2Large = 62914560;   // 60 MiB
constexpr int64_t kL2Medium = 41943040;  // 40 MiB

bool current_properties(cudaDeviceProp& properties) {
  int device = 0;
  return cudaGetDevice(&device) == cudaSuccess && cudaGetDeviceProperties(&properties, device) == cudaSuccess;
}

}  // namespace

int xk_compute_capability() {
  int device = 0;
  int major = 0;
  int minor = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) return 0;
  if (cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess) return 0;
  return 10 * major + minor;
}

bool xk_is_sm86_87(int cc) {
  if (cc < 0) cc = xk_compute_capability();
  return cc == 86 || cc == 87;
}

bool xk_sm120_enabled(int cc) {
  if (cc < 0) cc = xk_compute_capability();
  if (cc != 120) return false;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return false;
  return xk_sm120_switch(device);
}

int64_t xk_default_size() {
  cudaDeviceProp properties{};
  if (!current_properties(properties)) return 6656;
  const int64_t l2 = properties.l2CacheSize;
  if (l2 >= kL2Large) return 15104;
  if (l2 >= kL2Medium) return 10240;
  return 6656;
}

int64_t xk_size_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  const long long value = whole_strtoll(text).value_or(0);  // text after the number: no size
  return value > 255 ? static_cast<int64_t>(value & ~0xffll) : 0;
}

std::string xk_size_refusal() {
  for (const char* name : {"TOVIN_XK_M", "TOVIN_XK_N"}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    if (!whole_strtoll(text)) {
      log_event(LogLevel::Warn, "xk", std::string(name) + " is not a whole number, using the default");
      continue;
    }
    const int64_t size = xk_size_from_env(name);
    if (size > kXkMaxSize) {
      return std::string(name) + "=" + std::to_string(size) + " is above the largest xk size " +
             std::to_string(kXkMaxSize);
    }
  }
  return "";
}

int64_t xk_m() {
  if (const int64_t from_env = xk_size_from_env("TOVIN_XK_M")) return from_env;
  const int cc = xk_compute_capability();
  if (xk_sm120_enabled(cc)) return 13824;
  if (xk_is_sm86_87(cc)) return 32768;
  return xk_default_size();
}

int64_t xk_n() {
  if (const int64_t from_env = xk_size_from_env("TOVIN_XK_N")) return from_env;
  return xk_m();
}

int xk_auto_batch() {
  cudaDeviceProp properties{};
  const double gib = current_properties(properties) ? static_cast<double>(properties.totalGlobalMem) / 1073741824.0 : 0.0;
  const bool ampere_consumer = xk_is_sm86_87(-1);
  if (gib >= 15.0) return ampere_consumer ? 8 : 64;
  if (gib >= 10.5) return ampere_consumer ? 4 : 32;
  return ampere_consumer ? 4 : 16;
}

}  // namespace korvane
