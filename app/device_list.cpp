#include "app/device_list.h"

#include "app/cuda_check.h"
#include "app/device_name.h"
#include "app/log.h"
#include "backends/backend_selection.h"

#include <cstdio>
#include <stdexcept>

namespace korvane {
namespace {

constexpr const char* kNoDevices = "No CUDA devices found.\n";
constexpr const char* kListHeading = "CUDA devices available for --devices:\n";
constexpr const char* kUnsupported = "unsupported";
constexpr double kBytesPerGib = 1073741824.0;

}  // namespace

const char* device_list_backend_word(const cudaDeviceProp& properties) {
  const int major = properties.major;
  const int minor = properties.minor;
  if (major == 7 && minor == 0) return "volta";
  if (major == 7 && minor == 5) return "turing";
  if (major == 8 && minor > 8) return "ada";
  if (major == 8 && minor == 0 && properties.multiProcessorCount == 70 && is_cmp170hx_device(properties)) {
    return "cmp170hx";
  }
  if (major == 8) return "ampere";
  if (major == 9) return "hopper";
  if (major == 10) return minor > 2 ? "blackwell-b300" : "blackwell-b200";
  if (major == 12) return "blackwell-native";
  return kUnsupported;
}

std::string device_list_line(int index, const cudaDeviceProp& properties) {
  const std::string_view word = device_list_backend_word(properties);
  std::string line = "  " + std::to_string(index) + ": " + std::string(device_name(properties)) +
                     " cc=" + std::to_string(properties.major) + "." + std::to_string(properties.minor) +
                     " backend=" + std::string(word) +
                     " memory_gib=" + format_fixed(2, static_cast<double>(properties.totalGlobalMem) / kBytesPerGib) +
                     " sms=" + std::to_string(properties.multiProcessorCount);
  if (word == kUnsupported) line += " status=unsupported";
  line += "\n";
  return line;
}

int list_devices() {
  int count = 0;
  const cudaError_t rc = cudaGetDeviceCount(&count);
  if (rc == cudaErrorNoDevice) {
    count = 0;
  } else if (rc != cudaSuccess) {
    throw std::runtime_error(std::string("cudaGetDeviceCount failed: ") + cudaGetErrorString(rc));
  }
  if (count == 0) {
    std::fputs(kNoDevices, stdout);
    std::fflush(stdout);
    return 0;
  }
  std::fputs(kListHeading, stdout);
  for (int i = 0; i < count; ++i) {
    cudaDeviceProp properties{};
    check_cuda(cudaGetDeviceProperties(&properties, i), "cudaGetDeviceProperties");
    std::fputs(device_list_line(i, properties).c_str(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace korvane
