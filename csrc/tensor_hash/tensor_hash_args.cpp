#include "csrc/tensor_hash/tensor_hash_args.h"

#include <stdexcept>
#include <string>

#include "csrc/tensor_hash/tensor_hash_host.h"

namespace korvane {
namespace {

uint64_t chunks_of(uint64_t len) { return (len + 1023) / 1024; }

HashShape shape_of(const uint8_t* data, uint64_t len, uint64_t max_len, const char* what, uint32_t threads) {
  if (len == 0 || len > max_len) {
    throw std::runtime_error(std::string("Unsupported ") + what + " length: " + std::to_string(len) +
                             ". Supported lengths are 1 to " + std::to_string(max_len) + " bytes");
  }
  if ((reinterpret_cast<uintptr_t>(data) & 15u) != 0) {
    throw std::runtime_error(std::string(what) + " data must be 16-byte aligned");
  }
  HashShape shape;
  shape.len = static_cast<uint32_t>(len);
  shape.chunks = static_cast<uint32_t>(chunks_of(len));
  shape.groups = tensor_hash_group_count(len, threads);
  return shape;
}

}  // namespace

uint32_t tensor_hash_group_count(uint64_t len, uint32_t threads_per_block) {
  return static_cast<uint32_t>((chunks_of(len) + threads_per_block - 1) / threads_per_block);
}

uint64_t tensor_hash_root_buffer_bytes(uint64_t len, uint32_t threads_per_block) {
  return uint64_t{tensor_hash_group_count(len, threads_per_block)} * 32;
}

bool tensor_hash_uses_tma(int major) { return static_cast<unsigned>(major - 9) <= 2u; }

HashShape check_hash_shape(const uint8_t* data, uint64_t len, uint32_t n, uint32_t threads_per_block) {
  const HashShape shape = shape_of(data, len, kTensorHashMaxBytes, "tensor hash", threads_per_block);
  if (n != shape.groups) {
    throw std::runtime_error("tensor hash group count " + std::to_string(n) + " does not match " + std::to_string(len) +
                             " bytes in groups of " + std::to_string(threads_per_block) + " chunks (expected " +
                             std::to_string(shape.groups) + ")");
  }
  return shape;
}

HashShape check_group_shape(const uint8_t* data, uint64_t len) {
  return shape_of(data, len, kSubrootGroupBytes, "group subroot", kSubrootGroupChunks);
}

void check_incremental_groups(uint32_t n) {
  constexpr uint32_t kMax = kSubrootGroupChunks * kSubrootGroupChunks;
  if (n < 2 || n > kMax) {
    throw std::runtime_error("incremental root needs 2 to " + std::to_string(kMax) + " group subroots, got " +
                             std::to_string(n));
  }
}

}  // namespace korvane
