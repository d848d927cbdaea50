#pragma once

// What the Blackwell-native tests share: a device of compute capability 12.0
// (the CPU device's, in both block orders; a GPU of 12.0 in the GPU tree),
// one search's operands and records on it, and CPU references of the tile.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backends/host_signal.h"
#include "hit_report_check.h"
#include "proof/hash32.h"
#include "proof/tile_transcript.h"
#include "support/block_order.h"
#include "support/device.h"

namespace korvane::native_test {

// Block-order tests on one simulated 12.0 device; in the GPU tree they skip
// unless the current device is 12.0.
class Sm120Test : public test::BlockOrderTest {
 protected:
  void SetUp() override;
};

// Noised operands A' (m, k) and B' (n, k) from the tests' generator (with
// -128 among them), a key, the target, the sync word and a pinned report.
class Operands {
 public:
  Operands(int m, int n, int k, int rank);

  const int8_t* a() const { return a_.get(); }
  const int8_t* b() const { return b_.get(); }
  const uint32_t* target() const { return target_.get(); }
  const uint32_t* key() const { return key_.get(); }
  HostSignalSync* sync() const { return sync_.get(); }
  HostSignalHeader* header() const { return header_.as<HostSignalHeader>(); }

  // Clears the report and the sync word and sets the target, as the host does before a launch.
  void prepare(const Hash32& target) const;
  HostSignalHeader report() const { return *header(); }
  bool report_is_clear() const;
  hit_check::SearchInputs inputs() const;

  const int m;
  const int n;
  const int k;
  const int rank;

 private:
  std::vector<uint8_t> a_bytes_, b_bytes_;
  test::DeviceArray<int8_t> a_, b_;
  test::DeviceArray<uint32_t> target_, key_;
  test::DeviceArray<HostSignalSync> sync_;
  PinnedHostBuffer header_{sizeof(HostSignalHeader), "test pinned header"};
  Hash32 key_bytes_{};
};

// The int32 product A'·B'ᵀ (m, n), row-major.
std::vector<int32_t> cpu_product(const hit_check::SearchInputs& in);

// The CPU transcript of candidate h (proof/sm12_candidate_map.h) of a tile.
TranscriptBytes sm12_transcript(const hit_check::SearchInputs& in, uint32_t tile_row, uint32_t tile_col, int h);

}  // namespace korvane::native_test
