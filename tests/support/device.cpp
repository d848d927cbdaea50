#include "support/device.h"

namespace korvane::test {

bool device_usable() {
  int count = 0;
  const bool usable = cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
  (void)cudaGetLastError();
  return usable;
}

DeviceBuffer upload(const std::vector<uint8_t>& bytes, uint64_t capacity, uint8_t fill) {
  DeviceBuffer buffer(capacity > 0 ? capacity : 1, "test upload cudaMalloc");
  check_cuda(cudaMemset(buffer.data(), fill, buffer.size()), "test upload memset");
  if (!bytes.empty()) {
    check_cuda(cudaMemcpy(buffer.data(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), "test upload copy");
  }
  return buffer;
}

std::vector<uint8_t> download(const void* device, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  if (length > 0) check_cuda(cudaMemcpy(bytes.data(), device, length, cudaMemcpyDeviceToHost), "test download copy");
  return bytes;
}

}  // namespace korvane::test
