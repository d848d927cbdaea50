#include "backends/backend_selection.h"

#include "app/config.h"
#include "app/device_name.h"
#include "backends/backend_tables.h"

#include <array>
#include <stdexcept>

namespace korvane {
namespace {

struct ForcedBackendName {
  std::string_view name;
  const MiningBackend* table;
};

// Compared in this order; the first exact match wins.
constexpr std::array<ForcedBackendName, 14> kForcedBackendNames = {{
    {"volta", &volta_sm70_backend},
    {"turing", &turing_sm75_backend},
    {"ampere", &ampere_sm8x_backend},
    {"cmp170hx", &cmp170hx_sm80_backend},
    {"cmp170hx-dp2a", &cmp170hx_dp2a_int_backend},
    {"cmp170hx-scalar", &cmp170hx_scalar_int_backend},
    {"ada", &ada_sm89_backend},
    {"blackwell", &blackwell_sm120_backend},
    {"hopper", &hopper_sm90_backend},
    {"blackwell-native", &blackwell_native_sm120_backend},
    {"blackwell-b200", &blackwell_b200_sm100_backend},
    {"blackwell_b200_sm100", &blackwell_b200_sm100_backend},
    {"blackwell-b300", &blackwell_b300_sm103_backend},
    {"blackwell_b300_sm103", &blackwell_b300_sm103_backend},
}};

constexpr double kBytesPerGib = 1073741824.0;

}  // namespace

const MiningBackend* select_mining_backend(const Config& config, const cudaDeviceProp& properties) {
  if (!config.force_backend.empty()) return forced_mining_backend(config.force_backend);
  return automatic_mining_backend(properties);
}

const MiningBackend* forced_mining_backend(std::string_view name) {
  for (const ForcedBackendName& entry : kForcedBackendNames) {
    if (entry.name == name) return entry.table;
  }
  throw std::runtime_error(kForceBackendRefusal);
}

const MiningBackend* automatic_mining_backend(const cudaDeviceProp& properties) {
  const int major = properties.major;
  const int minor = properties.minor;
  if (major == 7 && minor == 0) return &volta_sm70_backend;
  if (major == 7 && minor == 5) return &turing_sm75_backend;
  if (major == 10) return minor >= 3 ? &blackwell_b300_sm103_backend : &blackwell_b200_sm100_backend;
  if (major == 12) return &blackwell_native_sm120_backend;
  if (major == 9) return &hopper_sm90_backend;
  if (major == 8 && minor >= 9) return &ada_sm89_backend;
  if (major == 8 && minor == 0 && properties.multiProcessorCount == 70 && is_cmp170hx_device(properties)) {
    return &cmp170hx_sm80_backend;
  }
  return &ampere_sm8x_backend;
}

bool is_cmp170hx_device(const cudaDeviceProp& properties) {
  const std::string_view name = device_name(properties);
  if (name.find("170HX") != std::string_view::npos) return true;
  if (name.find("CMP") != std::string_view::npos) return true;
  if (name.find("NVIDIA Graphics Device") != std::string_view::npos) {
    const double gib = static_cast<double>(properties.totalGlobalMem) / kBytesPerGib;
    return gib >= 7.0 && gib <= 12.0;
  }
  return false;
}

}  // namespace korvane
