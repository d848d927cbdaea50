#include "xk/host_blake3_hasher.h"

#include <cstring>

namespace korvane {

HostBlake3Hasher::HostBlake3Hasher() { xk_blake3::stream_init(state_, nullptr); }

HostBlake3Hasher::HostBlake3Hasher(std::span<const uint8_t, 32> key) {
  uint32_t words[8];
  blake3::load_words_le(key.data(), words, 8);
  xk_blake3::stream_init(state_, words);
}

std::array<uint32_t, 16> HostBlake3Hasher::compress(const std::array<uint32_t, 8>& cv,
                                                    const std::array<uint32_t, 16>& block, uint64_t counter,
                                                    uint32_t block_length, uint32_t flags) {
  std::array<uint32_t, 16> out{};
  blake3::compress(cv.data(), block.data(), block_length, counter, flags, out.data());
  return out;
}

void HostBlake3Hasher::update(const uint8_t* bytes, uint64_t length) { xk_blake3::stream_update(state_, bytes, length); }

std::array<uint8_t, 32> HostBlake3Hasher::finalize() const {
  uint32_t words[8];
  xk_blake3::stream_finalize(state_, words);
  std::array<uint8_t, 32> out{};
  blake3::store_words_le(words, out.data(), 8);
  return out;
}

std::array<uint8_t, xk_blake3::kRecordBytes> HostBlake3Hasher::lane_record() const {
  std::array<uint8_t, xk_blake3::kRecordBytes> record{};
  xk_blake3::stream_to_record(state_, record.data());
  return record;
}

void export_lane_hasher_states(const uint8_t* bytes, uint64_t length, std::span<const uint8_t, 32> key, uint8_t* out,
                               int32_t count) {
  if (count <= 0) return;
  HostBlake3Hasher hasher(key);
  hasher.update(bytes, length);
  const auto record = hasher.lane_record();
  for (int32_t i = 0; i < count; ++i) std::memcpy(out + static_cast<size_t>(i) * record.size(), record.data(), record.size());
}

}  // namespace korvane
