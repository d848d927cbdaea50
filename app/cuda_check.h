#pragma once

#include <cuda_runtime.h>

namespace korvane {

// Throws std::runtime_error("<label>: <cudaGetErrorString(result)>") unless result is success.
// Does not touch the runtime's last-error state.
void check_cuda(cudaError_t result, const char* label);

}  // namespace korvane
