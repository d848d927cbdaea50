#include "xk/xk_device_gates.h"

#include "app/device_name.h"
#include "xk/gate_cache.h"

#include <cuda_runtime.h>

#include <cstdlib>
#include <string_view>

namespace korvane {
namespace {

thread_local GateCache model_cache;

}  // namespace

bool is_xk_model_name(std::string_view name) {
  for (std::string_view model : {"5080", "5090", "RTX PRO 6000"}) {
    if (name.find(model) != std::string_view::npos) return true;
  }
  return false;
}

bool is_xk_gpu_model(int device) {
  return model_cache.answer(device, [](int asked) {
    cudaDeviceProp properties{};
    return cudaGetDeviceProperties(&properties, asked) == cudaSuccess && is_xk_model_name(device_name(properties));
  });
}

bool xk_sm120_switch(int device) {
  const char* value = std::getenv("TOVIN_XK_SM120");
  if (value == nullptr) return is_xk_gpu_model(device);
  switch (value[0]) {
    case '0':
    case 'F':
    case 'f':
    case 'N':
    case 'n':
      return false;
    default:
      return true;
  }
}

}  // namespace korvane
