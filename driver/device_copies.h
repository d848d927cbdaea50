#pragma once

// Blocking copies between host vectors and device buffers for the debug
// modes; each failure throws through check_cuda with its label.

#include "app/cuda_check.h"
#include "app/cuda_owners.h"

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <vector>

namespace korvane {

template <typename T>
void upload(const DeviceBuffer& to, const std::vector<T>& from, const char* label) {
  if (from.empty()) return;
  check_cuda(cudaMemcpy(to.data(), from.data(), from.size() * sizeof(T), cudaMemcpyHostToDevice), label);
}

template <typename T>
std::vector<T> download(const void* from, uint64_t count, const char* label) {
  std::vector<T> out(count);
  if (count != 0) check_cuda(cudaMemcpy(out.data(), from, count * sizeof(T), cudaMemcpyDeviceToHost), label);
  return out;
}

template <typename T>
std::vector<T> download(const DeviceBuffer& from, uint64_t count, const char* label) {
  return download<T>(from.data(), count, label);
}

// The first 32 bytes of a device buffer (a root, key or seed).
inline std::array<uint8_t, 32> copy_hash32(const DeviceBuffer& from, const char* label) {
  std::array<uint8_t, 32> out{};
  check_cuda(cudaMemcpy(out.data(), from.data(), out.size(), cudaMemcpyDeviceToHost), label);
  return out;
}

inline void clear(const DeviceBuffer& buffer, uint64_t bytes, const char* label) {
  check_cuda(cudaMemset(buffer.data(), 0, bytes), label);
}

}  // namespace korvane
