#pragma once

#include <cuda_runtime.h>

#include <cstring>
#include <string_view>

namespace korvane {

// The device name of a properties record, stopping at the first NUL or at the
// end of the field when the runtime filled all of it.
inline std::string_view device_name(const cudaDeviceProp& properties) {
  return std::string_view(properties.name, strnlen(properties.name, sizeof(properties.name)));
}

}  // namespace korvane
