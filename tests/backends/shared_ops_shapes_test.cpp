// Launch shapes of the shared operations (host only).

#include <gtest/gtest.h>

#include "backends/headless_common.h"
#include "backends/shared_op_shapes.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {
namespace {

TEST(SharedOpShapes, FillGivesOneThreadPerWord) {
  struct Case {
    int64_t bytes;
    unsigned blocks;
  };
  // 256 words (1024 bytes) per block: 1025 bytes are 257 words.
  for (const Case c : {Case{1, 1}, Case{4, 1}, Case{1024, 1}, Case{1025, 2}, Case{1 << 20, 1024}}) {
    const auto shape = fill_int8_shape(c.bytes);
    ASSERT_TRUE(shape) << c.bytes;
    EXPECT_EQ(shape->grid.x, c.blocks) << c.bytes;
    EXPECT_EQ(shape->grid.y * shape->grid.z, 1u);
    EXPECT_EQ(shape->block.x, 256u);
    EXPECT_EQ(shape->shared_bytes, 0u);
  }
  EXPECT_FALSE(fill_int8_shape(0));
  EXPECT_FALSE(fill_int8_shape(-4));
  EXPECT_FALSE(fill_int8_shape(int64_t{1} << 50)) << "a grid beyond the x limit";
}

TEST(SharedOpShapes, SparseNoiseStepForAnyK) {
  // k = 4097: 17 extract blocks; 2 apply blocks per row at C = 4096, 9 at C = 512.
  const LaunchShape extract = extract_sparse_indices_shape(4097);
  EXPECT_EQ(extract.grid.x, 17u);
  EXPECT_EQ(extract.block.x, 256u);
  EXPECT_EQ(extract.shared_bytes, 0u);
  struct Case {
    int columns;
    unsigned groups;
  };
  for (const Case c : {Case{kHeadlessCommonApplyColumns, 2}, Case{kTensorCoreApplyColumns, 9}}) {
    const LaunchShape apply = apply_sparse_noise_shape(300, 4097, 128, c.columns);
    EXPECT_EQ(apply.grid.x, 300u);
    EXPECT_EQ(apply.grid.y, c.groups);
    EXPECT_EQ(apply.block.x, 256u);
    EXPECT_EQ(apply.shared_bytes, 128u) << "one row of the left factor";
  }
  EXPECT_EQ(extract_sparse_indices_shape(1).grid.x, 1u);
  EXPECT_EQ(apply_sparse_noise_shape(1, 1, 64, 512).grid.y, 1u);
}

TEST(SharedOpShapes, PlainDebugAndDump) {
  EXPECT_EQ(plain_debug_gemm_shape(1, 1)->grid.x, 1u);
  EXPECT_EQ(plain_debug_gemm_shape(128, 128)->grid.x, 64u);
  EXPECT_EQ(plain_debug_gemm_shape(37, 5)->grid.x, 1u);
  EXPECT_EQ(plain_debug_gemm_shape(1, 257)->grid.x, 2u);
  EXPECT_FALSE(plain_debug_gemm_shape(65536, 65536)) << "cell count beyond 32 bits";
  const LaunchShape dump = coordinate_dump_shape(128);
  EXPECT_EQ(dump.grid.x * dump.grid.y * dump.grid.z, 1u);
  EXPECT_EQ(dump.block.x, 128u);
}

}  // namespace
}  // namespace korvane
