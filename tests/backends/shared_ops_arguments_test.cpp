// Argument checks of the shared operations, one table per operation: a failed
// check returns 1 (cudaErrorInvalidValue) before anything is launched. Where a
// device is reachable the outputs are checked untouched as well; without one
// (the GPU tree on this machine) a launch attempt would return the runtime's
// own error, not 1, so the result alone shows that nothing was launched.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/xk_operand_noise.h"
#include "shared_ops_support.h"

namespace korvane {
namespace {

using test::DeviceArray;
using test::shared_ops_backends;

constexpr uint8_t kUntouched = 0xa5;
constexpr int kRows = 4, kK = 300, kRank = 64;

// Buffers for every operation: real device memory (filled with kUntouched)
// when a device is reachable, else distinct addresses no call may touch.
class Operands {
 public:
  Operands() : on_device_(test::device_usable()) {
    if (on_device_) {
      bytes_ = std::make_unique<DeviceArray<int8_t>>(kBytes);
      bytes_->fill_bytes(kUntouched);
      base_ = reinterpret_cast<uintptr_t>(bytes_->get());
    } else {
      base_ = 0x10000000;
    }
  }
  bool on_device() const { return on_device_; }
  template <class T>
  T* at(size_t offset) const {
    return reinterpret_cast<T*>(base_ + offset);
  }
  // Every byte still holds kUntouched (true without a device).
  bool untouched() const {
    if (!on_device_) return true;
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    for (int8_t b : bytes_->download()) {
      if (static_cast<uint8_t>(b) != kUntouched) return false;
    }
    return true;
  }

  static constexpr size_t kBytes = 1 << 20;

 private:
  bool on_device_;
  std::unique_ptr<DeviceArray<int8_t>> bytes_;
  uintptr_t base_ = 0;
};

template <class Args>
struct Case {
  const char* what;
  std::function<void(Args&)> change;
};

// ---- fill_int8 ----
struct FillArgs {
  int8_t* dst;
  int64_t bytes;
};

TEST(SharedOpArguments, FillInt8) {
  const Case<FillArgs> bad[] = {
      {"dst null", [](FillArgs& a) { a.dst = nullptr; }},
      {"no bytes", [](FillArgs& a) { a.bytes = 0; }},
      {"negative bytes", [](FillArgs& a) { a.bytes = -1; }},
  };
  Operands o;
  for (const auto& backend : shared_ops_backends()) {
    for (const auto& c : bad) {
      FillArgs a{o.at<int8_t>(0), 1000};
      c.change(a);
      EXPECT_EQ(backend.table->fill_int8(a.dst, a.bytes, 1, nullptr), 1) << backend.table->name << ": " << c.what;
    }
  }
  EXPECT_TRUE(o.untouched());
}

// ---- noise_gen ----
struct NoiseArgs {
  int rank, m, n, k;
  int8_t *a_left, *a_right, *b_right, *b_left;
  const uint8_t *a_seed, *b_seed;
};

TEST(SharedOpArguments, NoiseGen) {
  const Case<NoiseArgs> bad[] = {
      {"rank 96", [](NoiseArgs& a) { a.rank = 96; }},
      {"rank 32", [](NoiseArgs& a) { a.rank = 32; }},
      {"rank 0", [](NoiseArgs& a) { a.rank = 0; }},
      {"rank 512", [](NoiseArgs& a) { a.rank = 512; }},
      {"m 0", [](NoiseArgs& a) { a.m = 0; }},
      {"n 0", [](NoiseArgs& a) { a.n = 0; }},
      {"k 0", [](NoiseArgs& a) { a.k = 0; }},
      {"k negative", [](NoiseArgs& a) { a.k = -64; }},
      {"a_left null", [](NoiseArgs& a) { a.a_left = nullptr; }},
      {"a_right null", [](NoiseArgs& a) { a.a_right = nullptr; }},
      {"b_right null", [](NoiseArgs& a) { a.b_right = nullptr; }},
      {"b_left null", [](NoiseArgs& a) { a.b_left = nullptr; }},
      {"a_noise_seed null", [](NoiseArgs& a) { a.a_seed = nullptr; }},
      {"b_noise_seed null", [](NoiseArgs& a) { a.b_seed = nullptr; }},
  };
  const auto valid_in = [](const Operands& o, int rank) {
    return NoiseArgs{rank,
                     kRows,
                     kRows,
                     kK,
                     o.at<int8_t>(0),
                     o.at<int8_t>(100000),
                     o.at<int8_t>(200000),
                     o.at<int8_t>(300000),
                     o.at<uint8_t>(400000),
                     o.at<uint8_t>(400032)};
  };
  Operands o;
  const auto valid = [&](int rank) { return valid_in(o, rank); };
  const auto call = [](const MiningBackend& b, const NoiseArgs& a) {
    return b.noise_gen(a.rank, a.m, a.n, a.k, a.a_left, a.a_right, a.b_right, a.b_left, a.a_seed, a.b_seed, nullptr);
  };
  for (const auto& backend : shared_ops_backends()) {
    const MiningBackend& b = *backend.table;
    for (const auto& c : bad) {
      NoiseArgs a = valid(128);
      c.change(a);
      EXPECT_EQ(call(b, a), 1) << b.name << ": " << c.what;
    }
    if (!backend.rank_256) {
      EXPECT_EQ(call(b, valid(256)), 1) << b.name << " has no rank 256";
    }
  }
  EXPECT_TRUE(o.untouched());
  if (!o.on_device()) return;
  for (const auto& backend : shared_ops_backends()) {
    test::on_device(backend.archs, [&] {
      const Operands here;  // allocated on the device the body runs on
      for (int rank : {64, 128, 256}) {
        if (rank == 256 && !backend.rank_256) continue;
        EXPECT_EQ(call(*backend.table, valid_in(here, rank)), 0) << backend.table->name << " rank " << rank;
      }
      EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    });
  }
}

// ---- the sparse-noise step (apply_sparse_noise and the copy the search runs) ----
struct SparseArgs {
  const int8_t *src, *left, *right;
  int8_t* dst;
  int16_t *idx0, *idx1;
  int rows, k, rank;
};

TEST(SharedOpArguments, SparseNoiseStep) {
  const Case<SparseArgs> bad[] = {
      {"src null", [](SparseArgs& a) { a.src = nullptr; }},
      {"left null", [](SparseArgs& a) { a.left = nullptr; }},
      {"right null", [](SparseArgs& a) { a.right = nullptr; }},
      {"dst null", [](SparseArgs& a) { a.dst = nullptr; }},
      {"idx0 null", [](SparseArgs& a) { a.idx0 = nullptr; }},
      {"idx1 null", [](SparseArgs& a) { a.idx1 = nullptr; }},
      {"rows 0", [](SparseArgs& a) { a.rows = 0; }},
      {"k 0", [](SparseArgs& a) { a.k = 0; }},
      {"rank 0", [](SparseArgs& a) { a.rank = 0; }},
      {"rank beyond int16 indices", [](SparseArgs& a) { a.rank = 32768; }},
  };
  Operands o;
  for (const auto& backend : shared_ops_backends()) {
    for (const auto& c : bad) {
      SparseArgs a{o.at<int8_t>(0),
                   o.at<int8_t>(10000),
                   o.at<int8_t>(20000),
                   o.at<int8_t>(60000),
                   o.at<int16_t>(70000),
                   o.at<int16_t>(80000),
                   kRows,
                   kK,
                   kRank};
      c.change(a);
      EXPECT_EQ(backend.sparse_noise(a.src, a.left, a.right, a.dst, a.idx0, a.idx1, a.rows, a.k, a.rank, nullptr), 1)
          << backend.table->name << ": " << c.what;
    }
  }
  EXPECT_TRUE(o.untouched());
}

// An xk loop noises with the module's own step of every backend, also of one
// whose search fuses it (no apply_sparse_noise slot).
TEST(SharedOpArguments, XkLoopsTakeEachModulesSparseNoiseStep) {
  for (const auto& backend : shared_ops_backends()) {
    EXPECT_EQ(xk_sparse_noise(*backend.table), backend.sparse_noise) << backend.table->name;
  }
}

// ---- dump_headless_coords ----
TEST(SharedOpArguments, DumpHeadlessCoords) {
  Operands o;
  for (const auto& backend : shared_ops_backends()) {
    const auto dump = backend.table->dump_headless_coords;
    EXPECT_EQ(dump(nullptr, o.at<uint16_t>(0), o.at<int32_t>(600000), nullptr), 1) << backend.table->name;
    EXPECT_EQ(dump(o.at<uint16_t>(0), nullptr, o.at<int32_t>(600000), nullptr), 1) << backend.table->name;
    EXPECT_EQ(dump(o.at<uint16_t>(0), o.at<uint16_t>(300000), nullptr, nullptr), 1) << backend.table->name;
  }
  EXPECT_TRUE(o.untouched());
}

// ---- debug_gemm_tile ----
struct DebugArgs {
  const int8_t *a, *b;
  int32_t *c, *counts;
  int tile_m, tile_n, k;
};

TEST(SharedOpArguments, DebugGemmTile) {
  const Case<DebugArgs> bad_everywhere[] = {
      {"a null", [](DebugArgs& a) { a.a = nullptr; }},  {"b null", [](DebugArgs& a) { a.b = nullptr; }},
      {"c null", [](DebugArgs& a) { a.c = nullptr; }},  {"counts null", [](DebugArgs& a) { a.counts = nullptr; }},
      {"tile_m 0", [](DebugArgs& a) { a.tile_m = 0; }}, {"tile_n 0", [](DebugArgs& a) { a.tile_n = 0; }},
      {"k 0", [](DebugArgs& a) { a.k = 0; }},
  };
  Operands o;
  const auto valid = [&o](const test::SharedOpsBackend& backend) {
    const int tile_n = backend.tensor_core ? backend.tile_n : 128;
    return DebugArgs{
        o.at<int8_t>(0), o.at<int8_t>(100000), o.at<int32_t>(200000), o.at<int32_t>(400000), 128, tile_n, 256};
  };
  const auto call = [](const MiningBackend& b, const DebugArgs& a) {
    return b.debug_gemm_tile(a.a, a.b, a.c, a.counts, a.tile_m, a.tile_n, a.k, nullptr);
  };
  for (const auto& backend : shared_ops_backends()) {
    const MiningBackend& b = *backend.table;
    for (const auto& c : bad_everywhere) {
      DebugArgs a = valid(backend);
      c.change(a);
      EXPECT_EQ(call(b, a), 1) << b.name << ": " << c.what;
    }
    if (!backend.tensor_core) continue;
    // The tensor-core form needs a whole tile and k a multiple of its depth.
    for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void(DebugArgs&)>>>{
             {"tile_m 127", [](DebugArgs& a) { a.tile_m = 127; }},
             {"tile_n one short", [](DebugArgs& a) { a.tile_n -= 1; }},
             {"k 96", [](DebugArgs& a) { a.k = 96; }},
             {"k half a tile", [&backend](DebugArgs& a) { a.k = backend.tile_k / 2; }},
             {"k one tile and a half", [&backend](DebugArgs& a) { a.k = backend.tile_k * 3 / 2; }},
         }) {
      DebugArgs a = valid(backend);
      change(a);
      EXPECT_EQ(call(b, a), 1) << b.name << ": " << what;
    }
  }
  // k = 64 is a whole tile on turing_sm75 and ampere_sm8x but not on
  // cmp170hx_sm80; ada_sm89 and blackwell_sm120 need 256 columns.
  for (const auto& backend : shared_ops_backends()) {
    DebugArgs k64 = valid(backend);
    k64.k = 64;
    if (backend.tile_k == 128) {
      EXPECT_EQ(call(*backend.table, k64), 1) << backend.table->name;
    }
    DebugArgs narrow = valid(backend);
    narrow.tile_n = 128;
    if (backend.tile_n == 256) {
      EXPECT_EQ(call(*backend.table, narrow), 1) << backend.table->name;
    }
  }
  EXPECT_TRUE(o.untouched());
}

}  // namespace
}  // namespace korvane
