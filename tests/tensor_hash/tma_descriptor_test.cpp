// The TMA path away from a TMA-capable GPU: its descriptor comes from the
// driver table before anything is queued, and the CPU device refuses it.

#include <gtest/gtest.h>

#include <string>

#include "csrc/tensor_hash/merkle_tma_descriptor.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "support/device.h"
#include "support/thrown_text.h"

#if defined(KORVANE_CPU_DEVICE)
#include "app/cuda_driver_api.h"
#endif

namespace korvane {
namespace {

const auto* const kAligned = reinterpret_cast<const uint8_t*>(uintptr_t{4096});

#if defined(KORVANE_CPU_DEVICE)
// The CPU device's driver records the encoding's arguments in the map's words:
// address, type and rank, swizzle and promotion, then per dimension the size
// and (box << 32 | element stride).
TEST(TmaDescriptor, EncodedThroughTheDriverTable) {
  const CUtensorMap map = encode_chunk_tensor_map(kAligned, 300, 256);
  EXPECT_EQ(map.opaque[0], 4096u);
  EXPECT_EQ(map.opaque[1], (uint64_t{CU_TENSOR_MAP_DATA_TYPE_UINT32} << 32) | 2u);
  EXPECT_EQ(map.opaque[2],
            (uint64_t{CU_TENSOR_MAP_INTERLEAVE_NONE} << 48) | (uint64_t{CU_TENSOR_MAP_SWIZZLE_128B} << 32) |
                (uint64_t{CU_TENSOR_MAP_L2_PROMOTION_L2_128B} << 16) | CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  EXPECT_EQ(map.opaque[3], 256u);  // words per chunk
  EXPECT_EQ(map.opaque[4], 300u);  // whole chunks
  EXPECT_EQ(map.opaque[8], (uint64_t{32} << 32) | 1u);
  EXPECT_EQ(map.opaque[9], (uint64_t{256} << 32) | 1u);

  const char* name = nullptr;
  ASSERT_EQ(cuda_driver_api().cuGetErrorName(CUDA_ERROR_INVALID_VALUE, &name), CUDA_SUCCESS);
  EXPECT_EQ(test_support::thrown_text([] { encode_chunk_tensor_map(kAligned + 4, 300, 256); }),
            "tensor hash TMA descriptor: cuTensorMapEncodeTiled failed: " + std::string(name) + " (1)");
}

// A compute-capability-9 description sends the hash to the TMA path, which the
// CPU device refuses before anything is queued.
TEST(TmaPath, RefusedOnTheCpuDevice) {
  cudaDeviceProp prop{};
  prop.major = 9;
  const std::string text =
      "tensor hash: the TMA path needs a GPU of compute capability 9.0; the CPU device runs only the direct path";
  EXPECT_EQ(test_support::thrown_text([&] { merkle_root(kAligned, 4096, nullptr, nullptr, 1, {}, nullptr, &prop, nullptr); }),
            text);
  EXPECT_EQ(test_support::thrown_text([&] {
              merkle_root_with_subroots(kAligned, 4096, nullptr, nullptr, 1, nullptr, nullptr, &prop, nullptr);
            }),
            text);
  EXPECT_EQ(test_support::thrown_text([&] { merkle_group_subroot(kAligned, 4096, nullptr, nullptr, &prop, nullptr); }), text);
}
#else
// Without a driver the descriptor cannot be encoded, and that is what stops
// the hash: the encoding comes before the key copy and the launches.
TEST(TmaPath, DescriptorComesFromTheDriverTableFirst) {
  if (test::device_usable()) GTEST_SKIP() << "a device is reachable";
  cudaDeviceProp prop{};
  prop.major = 9;
  const std::string text =
      test_support::thrown_text([&] { merkle_root(kAligned, 4096, nullptr, nullptr, 1, {}, nullptr, &prop, nullptr); });
  EXPECT_EQ(text.rfind("CUDA driver API unavailable: ", 0), 0u) << text;
}
#endif

}  // namespace
}  // namespace korvane
