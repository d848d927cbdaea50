// The TMA path's descriptor: encoded through the driver table before anything
// is queued.

#include <gtest/gtest.h>

#include <string>

#include "csrc/tensor_hash/merkle_tma_descriptor.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "support/device.h"
#include "support/thrown_text.h"

#if defined(KORVANE_CPU_DEVICE)
#include "app/cuda_driver_api.h"
#include "korvane_sim/tensor_map.h"
#endif

namespace korvane {
namespace {

const auto* const kAligned = reinterpret_cast<const uint8_t*>(uintptr_t{4096});

#if defined(KORVANE_CPU_DEVICE)
// The CPU device's driver records the encoding's fields in the map, where its
// TMA copies (and this test) read them back.
TEST(TmaDescriptor, EncodedThroughTheDriverTable) {
  const CUtensorMap map = encode_chunk_tensor_map(kAligned, 300, 256);
  sim::TensorMapFields f;
  ASSERT_TRUE(sim::read_tensor_map(map, f));
  EXPECT_EQ(f.address, kAligned);
  EXPECT_EQ(f.type, CU_TENSOR_MAP_DATA_TYPE_UINT32);
  EXPECT_EQ(f.rank, 2u);
  EXPECT_EQ(f.dims[0], 256u);  // words per chunk
  EXPECT_EQ(f.dims[1], 300u);  // whole chunks
  EXPECT_EQ(f.strides[1], 1024u);
  EXPECT_EQ(f.box[0], 32u);
  EXPECT_EQ(f.box[1], 256u);
  EXPECT_EQ(f.element_strides[0], 1u);
  EXPECT_EQ(f.element_strides[1], 1u);
  EXPECT_EQ(f.interleave, CU_TENSOR_MAP_INTERLEAVE_NONE);
  EXPECT_EQ(f.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
  EXPECT_EQ(f.l2_promotion, CU_TENSOR_MAP_L2_PROMOTION_L2_128B);
  EXPECT_EQ(f.oob_fill, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);

  const char* name = nullptr;
  ASSERT_EQ(cuda_driver_api().cuGetErrorName(CUDA_ERROR_INVALID_VALUE, &name), CUDA_SUCCESS);
  EXPECT_EQ(test_support::thrown_text([] { encode_chunk_tensor_map(kAligned + 4, 300, 256); }),
            "tensor hash TMA descriptor: cuTensorMapEncodeTiled failed: " + std::string(name) + " (1)");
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
