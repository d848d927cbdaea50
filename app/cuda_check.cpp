#include "app/cuda_check.h"

#include <stdexcept>
#include <string>

namespace korvane {

void check_cuda(cudaError_t result, const char* label) {
  if (result == cudaSuccess) return;
  throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(result));
}

}  // namespace korvane
