#pragma once

// The device side of one search attempt for the search tests: raw operands
// (with -128 among them), noise factors, the noised outputs, the sparse
// indices, the pinned report, the sync word, the target and the key, with the
// arguments of slots 3, 4 and 5 over them.
//
// Every buffer has exactly the size its shape gives it, never a larger
// attempt's, so a test of several shapes makes one attempt per shape. A store
// past a buffer's end then changes the slack the CPU device checks, and a load
// past it meets the allocation's guard page wherever the size is a multiple
// of the device's 256-byte alignment: A and B (m and n are multiples of 128)
// at every even k.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backends/host_signal.h"
#include "backends/mining_backend.h"
#include "hit_report_check.h"
#include "support/device.h"

namespace korvane::test {

// Pinned host memory for the report, as the driver allocates it.
class PinnedHeader {
 public:
  HostSignalHeader* get() const { return buffer_.as<HostSignalHeader>(); }
  void clear() const;
  bool is_clear() const;

 private:
  PinnedHostBuffer buffer_{sizeof(HostSignalHeader), "test pinned header"};
};

struct SearchShape {
  int m, n, k, rank;
};

// Operands of exactly one shape: A (m, k), B (n, k), the left factors (m, rank)
// and (n, rank), the right factors (rank, k), the noised outputs and the four
// index arrays of k entries.
class Attempt {
 public:
  explicit Attempt(const SearchShape& shape);
  Attempt(int m, int n, int k, int rank) : Attempt(SearchShape{m, n, k, rank}) {}

  // The arguments of this shape; a test may change them to ones the
  // operation refuses before it launches anything that would read them.
  SparseSearchArgs args() const;

  // The host's part of a launch: clear the report and the sync word, set the target.
  void prepare(const Hash32& target) const;

  // The search key (a_noise_seed) of the launches that follow.
  void use_key(const Hash32& key);

  // Fills both noised outputs with a byte no noise step leaves everywhere.
  void mark_outputs() const;
  bool a_written() const;
  bool b_written() const;

  // What the search saw: A' and B' as the noise step left them.
  hit_check::SearchInputs inputs() const;

  const PinnedHeader& header() const { return header_; }
  uint32_t* scratch() const { return scratch_.get(); }

 private:
  bool written(const DeviceArray<int8_t>& buffer) const;

  SearchShape shape_;
  DeviceArray<uint8_t> a_, b_, a_left_, b_left_, a_right_, b_right_;
  DeviceArray<int8_t> a_noised_, b_noised_;
  DeviceArray<int16_t> a_idx0_, a_idx1_, b_idx0_, b_idx1_;
  DeviceArray<uint32_t> target_, key_, scratch_;
  DeviceArray<HostSignalSync> sync_;
  PinnedHeader header_;
  Hash32 key_bytes_{};
};

// The block's ownership from the backend's coordinate dump (block_threads when
// the dump names no thread count).
hit_check::CoordDump block_ownership(const MiningBackend& backend, int block_threads);

bool contains_minus_128(const std::vector<uint8_t>& bytes);

// The per-step dump arrays of a launch of blocks x threads, steps deep, with
// cells values per entry.
struct DeviceStepDump {
  DeviceStepDump(size_t blocks, size_t threads, int steps, int cells);
  SearchDumpArgs args() const { return {entries.get(), values.get(), value_counts.get(), steps}; }
  hit_check::StepDump download() const;

  int steps;
  DeviceArray<TovinHeadlessJackpotDumpEntry> entries;
  DeviceArray<int32_t> values;
  DeviceArray<uint32_t> value_counts;
};

}  // namespace korvane::test
