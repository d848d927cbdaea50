// The search slots of the tensor-core tables reach their functions through
// the entry adapters (or directly), and an adapter that drops scratch hands
// the backend's function every other argument in order, the stream last.

#include "backends/entry_adapters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backends/backend_tables.h"
#include "backends/hopper_mining_kernel.h"
#include "backends/tensor_core_search_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {
namespace {

// Every argument as the address or number it was passed as.
std::vector<uintptr_t> g_received;

template <class T>
uintptr_t as_word(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uintptr_t>(value);
  }
}

template <class... Args>
int record(Args... args) {
  g_received = {as_word(args)...};
  return 77;
}

int record_search(const int8_t* a, const int8_t* b, int m, int n, int k, HostSignalHeader* header,
                  HostSignalSync* sync, const uint32_t* target, const uint32_t* key, int rank, cudaStream_t stream) {
  return record(a, b, m, n, k, header, sync, target, key, rank, stream);
}

int record_fused(const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left, const int8_t* a_right,
                 const int8_t* b_right, int8_t* a_noised, int8_t* b_noised, int16_t* a_idx0, int16_t* a_idx1,
                 int16_t* b_idx0, int16_t* b_idx1, int m, int n, int k, int rank, HostSignalHeader* header,
                 HostSignalSync* sync, const uint32_t* target, const uint32_t* key, cudaStream_t stream) {
  return record(a, b, a_left, b_left, a_right, b_right, a_noised, b_noised, a_idx0, a_idx1, b_idx0, b_idx1, m, n, k,
                rank, header, sync, target, key, stream);
}

// A distinct fake address per argument position.
template <class T>
T* fake(uintptr_t position) {
  return reinterpret_cast<T*>(0x1000 * position);
}

TEST(EntryAdapters, DroppingScratchForwardsEveryOtherArgumentInOrder) {
  auto* stream = fake<CUstream_st>(99);
  EXPECT_EQ(headless_mine_raw_dropping_scratch<record_search>(fake<int8_t>(1), fake<int8_t>(2), 3, 4, 5,
                                                              fake<HostSignalHeader>(6), fake<HostSignalSync>(7),
                                                              fake<uint32_t>(8), fake<uint32_t>(9), 10,
                                                              fake<uint32_t>(11), stream),
            77);
  EXPECT_EQ(g_received, (std::vector<uintptr_t>{0x1000, 0x2000, 3, 4, 5, 0x6000, 0x7000, 0x8000, 0x9000, 10,
                                                as_word(stream)}));

  EXPECT_EQ(sparse_headless_mine_raw_dropping_scratch<record_fused>(
                fake<int8_t>(1), fake<int8_t>(2), fake<int8_t>(3), fake<int8_t>(4), fake<int8_t>(5), fake<int8_t>(6),
                fake<int8_t>(7), fake<int8_t>(8), fake<int16_t>(9), fake<int16_t>(10), fake<int16_t>(11),
                fake<int16_t>(12), 13, 14, 15, 16, fake<HostSignalHeader>(17), fake<HostSignalSync>(18),
                fake<uint32_t>(19), fake<uint32_t>(20), fake<uint32_t>(21), stream),
            77);
  std::vector<uintptr_t> expected;
  for (uintptr_t i = 1; i <= 20; ++i) expected.push_back(i >= 13 && i <= 16 ? i : 0x1000 * i);
  expected.push_back(as_word(stream));
  EXPECT_EQ(g_received, expected);
}

TEST(EntryAdapters, TablesHoldTheAdaptersAndFunctionsOfTheirBackends) {
  EXPECT_EQ(turing_sm75_backend.headless_mine_raw, &turing_sm75_headless_mine_raw_entry);
  EXPECT_EQ(turing_sm75_backend.sparse_headless_mine_raw, &turing_sm75_sparse_headless_mine_raw_entry);
  EXPECT_EQ(turing_sm75_backend.sparse_headless_mine_debug, &tovin_turing_sparse_headless_mine_debug);
  EXPECT_EQ(turing_sm75_backend.apply_sparse_noise, &tovin_turing_apply_sparse_noise);
  EXPECT_EQ(ampere_sm8x_backend.headless_mine_raw, &ampere_sm8x_headless_mine_raw_entry);
  EXPECT_EQ(ampere_sm8x_backend.sparse_headless_mine_raw, &ampere_sm8x_sparse_headless_mine_raw_entry);
  EXPECT_EQ(ampere_sm8x_backend.sparse_headless_mine_debug, &tovin_ampere_sparse_headless_mine_debug);
  EXPECT_EQ(ampere_sm8x_backend.apply_sparse_noise, &tovin_ampere_apply_sparse_noise);
  EXPECT_EQ(cmp170hx_sm80_backend.sparse_headless_mine_raw, &cmp170hx_sm80_sparse_headless_mine_raw_entry);
  EXPECT_EQ(cmp170hx_sm80_backend.sparse_headless_mine_debug, &tovin_cmp170hx_sparse_headless_mine_debug);
  EXPECT_EQ(ada_sm89_backend.headless_mine_raw, &ada_sm89_headless_mine_raw_entry);
  EXPECT_EQ(ada_sm89_backend.sparse_headless_mine_raw, &tovin_ada_sparse_headless_mine_raw);
  EXPECT_EQ(ada_sm89_backend.sparse_headless_mine_debug, &tovin_ada_sparse_headless_mine_debug);
  EXPECT_EQ(ada_sm89_backend.apply_sparse_noise, &tovin_ada_apply_sparse_noise);
  EXPECT_EQ(blackwell_sm120_backend.sparse_headless_mine_raw, &blackwell_sm120_sparse_headless_mine_raw_entry);
  EXPECT_EQ(blackwell_sm120_backend.sparse_headless_mine_debug, &tovin_blackwell_sparse_headless_mine_debug);
  // Four functions of the Blackwell module serve hopper_sm90, beside its own search.
  EXPECT_EQ(hopper_sm90_backend.fill_int8, &tovin_blackwell_fill_int8);
  EXPECT_EQ(hopper_sm90_backend.noise_gen, &tovin_blackwell_noise_gen);
  EXPECT_EQ(hopper_sm90_backend.apply_sparse_noise, &tovin_blackwell_apply_sparse_noise);
  EXPECT_EQ(hopper_sm90_backend.debug_gemm_tile, &tovin_blackwell_debug_gemm_tile);
  EXPECT_EQ(hopper_sm90_backend.headless_mine_raw, &hopper_sm90_headless_mine_raw_entry);
  EXPECT_EQ(hopper_sm90_backend.sparse_headless_mine_raw, &tovin_hopper_sparse_headless_mine_raw);
  EXPECT_EQ(hopper_sm90_backend.sparse_headless_mine_debug, &tovin_hopper_sparse_headless_mine_debug);
  EXPECT_EQ(blackwell_sm120_backend.fill_int8, &tovin_blackwell_fill_int8);
}

}  // namespace
}  // namespace korvane
