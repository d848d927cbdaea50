// ldmatrix through the instruction layer, lane by lane against CuTe's LDSM
// traits: each lane passes the shared-memory row that the atom's SrcLayout
// names for it (rows scattered over shared memory), and bit v of a lane's
// registers must be bit DstLayout(lane, v) of the rows. Lanes whose address
// the instruction does not read (.x1: 8-31, .x2: 16-31) pass null. A row
// address swapped between two lanes must change the result.

#include <cstdint>
#include <cute/atom/copy_traits_sm75.hpp>
#include <string>
#include <vector>

#include "app/launch.h"
#include "ptx/ldmatrix.cuh"
#include "ptx/ptx_fixture.h"

namespace korvane::ptx_test::ldmatrix_tests {


constexpr int kSlots = 64;  // shared rows of 16 bytes; the matrices' rows sit in a scattered 32 of them

// slot[lane] is the shared row whose address the lane passes (-1: null).
template <int X, bool T>
__global__ void ldmatrix_lanes_kernel(const uint4* rows, const int* slot, uint32_t* d) {
  __shared__ uint4 shared_rows[kSlots];
  const unsigned lane = threadIdx.x;
  for (unsigned i = lane; i < kSlots; i += 32) shared_rows[i] = rows[blockIdx.x * kSlots + i];
  __syncthreads();
  const int s = slot[blockIdx.x * 32 + lane];
  uint32_t r[X];
  korvane::ptx::ldmatrix<X, T>(s < 0 ? nullptr : &shared_rows[s], r);
  for (int j = 0; j < X; ++j) d[(blockIdx.x * 32 + lane) * X + j] = r[j];
}

struct Case {
  std::vector<uint4> rows;  // per block, kSlots rows
  std::vector<int> slot;    // per block and lane
  std::vector<uint32_t> d;  // what each lane must receive
};

template <class Traits, int X>
Case make_case(int blocks) {
  Case c;
  c.rows.resize(size_t{kSlots} * blocks);
  c.slot.assign(size_t{32} * blocks, -1);
  c.d.assign(size_t{32} * X * blocks, 0);
  const int used_lanes = 8 * X;
  for (int blk = 0; blk < blocks; ++blk) {
    // Matrix row r (of the 8 X rows in CuTe's bit order) lives in slot (5 r + 3 + blk) % 64.
    std::vector<uint32_t> bits(size_t{8} * X * 4);
    auto slot_of = [&](int r) { return (5 * r + 3 + blk) % kSlots; };
    for (int s = 0; s < kSlots; ++s) {
      const uint32_t base = 0x9e3779b9u * static_cast<uint32_t>(s + 64 * blk + 1);
      c.rows[static_cast<size_t>(blk) * kSlots + s] = uint4{base, base ^ 0x01234567u, base + 0x89abcdefu, ~base};
    }
    for (int r = 0; r < 8 * X; ++r) {
      const uint4 row = c.rows[static_cast<size_t>(blk) * kSlots + slot_of(r)];
      bits[4 * r + 0] = row.x, bits[4 * r + 1] = row.y, bits[4 * r + 2] = row.z, bits[4 * r + 3] = row.w;
    }
    for (int t = 0; t < 32; ++t) {
      if (t < used_lanes) c.slot[static_cast<size_t>(blk) * 32 + t] = slot_of(typename Traits::SrcLayout{}(t, 0) / 128);
      for (int v = 0; v < 32 * X; ++v) {
        const int bit = typename Traits::DstLayout{}(t, v);
        const uint32_t value = (bits[bit / 32] >> (bit % 32)) & 1u;
        c.d[(static_cast<size_t>(blk) * 32 + t) * X + v / 32] |= value << (v % 32);
      }
    }
  }
  return c;
}

template <int X, bool T>
std::vector<uint32_t> run(int blocks, const Case& c) {
  DeviceBuffer<uint4> rows(c.rows);
  DeviceBuffer<int> slot(c.slot);
  DeviceBuffer<uint32_t> d(std::vector<uint32_t>(c.d.size(), 0));
  EXPECT_EQ(kv_launch(ldmatrix_lanes_kernel<X, T>, dim3(blocks), dim3(32), 0, nullptr, rows.get(), slot.get(), d.get()),
            cudaSuccess);
  return d.download();
}

template <class Atom, int X, bool T>
void expect_lanes_match_traits(const char* name) {
  SCOPED_TRACE(name);
  constexpr int kBlocks = 3;
  Case c = make_case<cute::Copy_Traits<Atom>, X>(kBlocks);
  const auto loaded = [&] { return run<X, T>(kBlocks, c); };
  EXPECT_EQ(loaded(), c.d);
  std::swap(c.slot[32 + 1], c.slot[32 + 2]);  // block 1: rows 1 and 2 of matrix 0 exchanged
  EXPECT_NE(loaded(), c.d) << "swapped row addresses went unnoticed";
}

TEST_P(PtxKernelTest, LdmatrixFragmentsAreCutesLayouts) {
  expect_lanes_match_traits<cute::SM75_U32x1_LDSM_N, 1, false>("x1");
  expect_lanes_match_traits<cute::SM75_U32x2_LDSM_N, 2, false>("x2");
  expect_lanes_match_traits<cute::SM75_U32x4_LDSM_N, 4, false>("x4");
  expect_lanes_match_traits<cute::SM75_U16x2_LDSM_T, 1, true>("x1.trans");
  expect_lanes_match_traits<cute::SM75_U16x4_LDSM_T, 2, true>("x2.trans");
  expect_lanes_match_traits<cute::SM75_U16x8_LDSM_T, 4, true>("x4.trans");
}

}  // namespace korvane::ptx_test::ldmatrix_tests
