#pragma once

// HostBlake3Hasher: the xk pipeline's own streaming BLAKE3 (hash or keyed_hash,
// 32-byte output), and the per-lane hasher records it hands to the GPU.
//
// The native xk search hashes, per nonce, an A whose first m*k - 16 bytes are
// zero and whose last 16 bytes are the nonce's tail. The host absorbs the zero
// prefix once per job under the job key and exports the state as a 1912-byte
// lane record (blake3_stream.h) per lane; the seed kernel continues each lane's
// copy with its tail. A copy of a hasher is an independent hasher that
// continues identically.

#include <array>
#include <cstdint>
#include <span>

#include "xk/blake3_stream.h"

namespace korvane {

class HostBlake3Hasher {
 public:
  // Plain BLAKE3 hashing.
  HostBlake3Hasher();
  // keyed_hash under a 32-byte key.
  explicit HostBlake3Hasher(std::span<const uint8_t, 32> key);

  // The BLAKE3 compression function in its full output form: words 0..7 are
  // the new chaining value, words 8..15 the input chaining value fed forward.
  static std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv, const std::array<uint32_t, 16>& block,
                                           uint64_t counter, uint32_t block_length, uint32_t flags);

  void update(const uint8_t* bytes, uint64_t length);
  void update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }
  // The hash of everything absorbed so far; the hasher is left unchanged.
  std::array<uint8_t, 32> finalize() const;

  const xk_blake3::StreamState& state() const { return state_; }
  // The state as a lane record (kRecordBytes bytes).
  std::array<uint8_t, xk_blake3::kRecordBytes> lane_record() const;

 private:
  xk_blake3::StreamState state_{};
};

// Absorbs `length` bytes with a hasher keyed by `key` and writes its lane record
// `count` times back to back into out (count * 1912 bytes); nothing for count <= 0.
void export_lane_hasher_states(const uint8_t* bytes, uint64_t length, std::span<const uint8_t, 32> key, uint8_t* out,
                               int32_t count);

}  // namespace korvane
