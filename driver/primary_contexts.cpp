#include "driver/primary_contexts.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "app/log.h"

namespace korvane {
namespace {

constexpr const char* kComponent = "cuda";
constexpr const char* kSystemLabel = "system";

std::string hex(unsigned int value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

}  // namespace

void check_cu(const CudaDriverApi& api, CUresult result, const char* label) {
  if (result == CUDA_SUCCESS) return;
  const char* name = nullptr;
  if (api.cuGetErrorName(result, &name) != CUDA_SUCCESS || name == nullptr) name = "CUDA_ERROR";
  const char* description = nullptr;
  if (api.cuGetErrorString(result, &description) != CUDA_SUCCESS) description = nullptr;
  std::string text = std::string(label) + ": " + name;
  if (description != nullptr) text += std::string(": ") + description;
  throw std::runtime_error(text);
}

void check_cu(CUresult result, const char* label) {
  if (result == CUDA_SUCCESS) return;
  check_cu(cuda_driver_api(), result, label);
}

void configure_primary_contexts(const Config& config) { configure_primary_contexts(config, cuda_driver_api()); }

void configure_primary_contexts(const Config& config, const CudaDriverApi& api) {
  check_cu(api, api.cuInit(0), "cuInit");
  const unsigned int requested = config.cuda_schedule_spin ? kCtxSchedSpin : kCtxSchedBlockingSync;
  for (int32_t ordinal : config.devices) {
    CUdevice device = 0;
    check_cu(api, api.cuDeviceGet(&device, ordinal), "cuDeviceGet");
    unsigned int flags = 0;
    int active = 0;
    const CUresult state = api.cuDevicePrimaryCtxGetState(device, &flags, &active);
    if (state != CUDA_SUCCESS || active == 0) {
      const CUresult set = api.cuDevicePrimaryCtxSetFlags(device, requested);
      if (static_cast<int>(set) == kPrimaryContextActive) {
        log_event(LogLevel::Warn, kComponent, "primary_context_became_active device=" + std::to_string(ordinal),
                  kSystemLabel);
      } else {
        check_cu(api, set, "cuDevicePrimaryCtxSetFlags");
      }
      continue;
    }
    const unsigned int current = flags & kCtxSchedMask;
    if (current != requested) {
      log_event(LogLevel::Warn, kComponent,
                "primary_context_already_active device=" + std::to_string(ordinal) + " current_flags=0x" +
                    hex(current) + " requested_flags=0x" + hex(requested) + " action=restart_process_to_change",
                kSystemLabel);
    }
  }
  log_info(kComponent, std::string("scheduling=") + (config.cuda_schedule_spin ? "spin" : "blocking-sync"),
           kSystemLabel);
}

}  // namespace korvane
