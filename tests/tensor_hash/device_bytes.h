#pragma once

#include "support/thrown_text.h"

// Device memory and device checks for the tensor-hash tests.

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "proof/hash32.h"

namespace korvane::test {

// Move-free owner of one device allocation.
class DeviceBytes {
 public:
  explicit DeviceBytes(size_t bytes);
  explicit DeviceBytes(std::span<const uint8_t> contents);
  ~DeviceBytes();
  DeviceBytes(const DeviceBytes&) = delete;
  DeviceBytes& operator=(const DeviceBytes&) = delete;

  uint8_t* get() const { return pointer_; }
  size_t size() const { return size_; }
  void upload(std::span<const uint8_t> contents, size_t offset = 0) const;
  std::vector<uint8_t> download() const;
  Hash32 hash_at(size_t offset = 0) const;  // 32 bytes at offset

 private:
  uint8_t* pointer_ = nullptr;
  size_t size_ = 0;
};

// True when the runtime reaches a device (the CPU device in the CPU tree).
bool device_usable();

// Runs body once per order in which the device runs a grid's blocks: in the
// CPU tree forward (blocks spread over host threads) and then reversed one
// block at a time (so a block that reads what a later block writes shows), on
// a GPU once. order names the pass for messages.
void for_each_block_order(const std::function<void(const std::string& order)>& body);

using test_support::thrown_text;

}  // namespace korvane::test
