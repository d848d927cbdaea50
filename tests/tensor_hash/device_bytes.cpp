#include "device_bytes.h"

#include <stdexcept>

#include "app/cuda_check.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane::test {

DeviceBytes::DeviceBytes(size_t bytes) : size_(bytes) {
  check_cuda(cudaMalloc(reinterpret_cast<void**>(&pointer_), bytes), "test cudaMalloc");
}

DeviceBytes::DeviceBytes(std::span<const uint8_t> contents) : DeviceBytes(contents.size()) { upload(contents); }

DeviceBytes::~DeviceBytes() {
  if (pointer_ != nullptr) cudaFree(pointer_);
}

void DeviceBytes::upload(std::span<const uint8_t> contents, size_t offset) const {
  check_cuda(cudaMemcpy(pointer_ + offset, contents.data(), contents.size(), cudaMemcpyHostToDevice), "test upload");
}

std::vector<uint8_t> DeviceBytes::download() const {
  std::vector<uint8_t> bytes(size_);
  check_cuda(cudaMemcpy(bytes.data(), pointer_, size_, cudaMemcpyDeviceToHost), "test download");
  return bytes;
}

Hash32 DeviceBytes::hash_at(size_t offset) const {
  Hash32 hash{};
  check_cuda(cudaMemcpy(hash.data(), pointer_ + offset, hash.size(), cudaMemcpyDeviceToHost), "test download hash");
  return hash;
}

bool device_usable() {
  int count = 0;
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

void for_each_block_order(const std::function<void(const std::string& order)>& body) {
#if defined(KORVANE_CPU_DEVICE)
  sim::ScopedState restore;
  sim::set_reverse_blocks(false);
  body("blocks forward");
  // One host thread: the blocks run strictly one after another, last first, so
  // a block that reads an entry a later block writes fails every time.
  sim::set_reverse_blocks(true);
  sim::set_host_threads(1);
  body("blocks reversed");
#else
  body("device order");
#endif
}

}  // namespace korvane::test
