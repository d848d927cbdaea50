// The Blackwell-native search image on a device of compute capability 12.0
// (the CPU device in the CPU tree), loaded as the search loads it: the report
// of qm_compute_block_xform_unitcell<true> against the CPU transcripts of every
// candidate (target ladder), the debug form's tile product and every
// candidate's transcript cell by cell, and where the image loads.

#include <cuda.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/cuda_driver_api.h"
#include "backends/native_gemm_cubin.h"
#include "backends/native_gemm_loader.h"
#include "backends/native_gemm_params.h"
#include "backends/native_image_launch.h"
#include "hit_report_check.h"
#include "native_device.h"
#include "proof/sm12_candidate_map.h"
#include "proof/transcript.h"
#include "support/block_order.h"
#include "support/device.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#include "korvane_sim/tensor_map.h"
#endif

namespace korvane {
namespace {

using hit_check::SearchInputs;
using test::DeviceArray;

// One form of the image through the driver, as the search launches <true>:
// `symbol` over a grid of grid_x x grid_y blocks, told the shape m x n (by
// default the operands' and their grid).
void launch_form(const char* symbol, const native_test::Operands& ops, int32_t* values, uint32_t* words,
                 int grid_x = 0, int grid_y = 0, int m = 0, int n = 0) {
  const CudaDriverApi& driver = cuda_driver_api();
  CUmodule module = nullptr;
  ASSERT_EQ(driver.cuModuleLoadData(&module, native_gemm_cubin().data), CUDA_SUCCESS);
  CUfunction function = nullptr;
  ASSERT_EQ(driver.cuModuleGetFunction(&function, module, symbol), CUDA_SUCCESS);
  ASSERT_EQ(driver.cuFuncSetAttribute(function, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES,
                                      static_cast<int>(kNativeGemmSharedBytes)),
            CUDA_SUCCESS);
  const NativeTmaMaps maps = native_tma_maps(ops.a(), ops.b(), ops.m, ops.n, ops.k);
  NativeGemmParams p{maps.a,        maps.b,        ops.a(), ops.b(),      values,    words,      m ? m : ops.m,
                     n ? n : ops.n, ops.k,         ops.rank, ops.target(), ops.key(), ops.sync(), ops.header()};
  void* params[] = {&p.a_map, &p.b_map, &p.a,    &p.b,      &p.debug_values, &p.debug_words, &p.m,
                    &p.n,     &p.k,     &p.rank, &p.target, &p.key,          &p.sync,        &p.header};
  const unsigned gx = static_cast<unsigned>(grid_x ? grid_x : ops.m / kNativeTileM);
  const unsigned gy = static_cast<unsigned>(grid_y ? grid_y : ops.n / kNativeTileN);
  ASSERT_EQ(driver.cuLaunchKernel(function, gx, gy, 1, kNativeThreads, 1, 1, kNativeGemmSharedBytes, nullptr, params,
                                  nullptr),
            CUDA_SUCCESS);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

void launch_debug_form(const native_test::Operands& ops, int32_t* values, uint32_t* words) {
  launch_form(kNativeGemmDebugKernelSymbol, ops, values, words);
}

class NativeImageTest : public native_test::Sm120Test {};

TEST_P(NativeImageTest, ReportMatchesTheCpuTranscriptOfItsSubTile) {
  // Three slices (a stage is reused) and three folds; two tiles each way.
  const native_test::Operands ops(256, 512, 384, 128);
  const SearchInputs in = ops.inputs();
  const CUfunction image = native_gemm_function();
  ASSERT_NE(image, nullptr) << "the image loads on 12.0";
  const auto run = [&](const Hash32& target) {
    ops.prepare(target);
    const NativeTmaMaps maps = native_tma_maps(ops.a(), ops.b(), ops.m, ops.n, ops.k);
    EXPECT_EQ(launch_native_image(native_gemm_function_cache().driver(), image, maps, ops.a(), ops.b(), ops.m, ops.n,
                                  ops.k, ops.rank, ops.target(), ops.key(), ops.sync(), ops.header(), nullptr),
              0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return ops.report();
  };
  EXPECT_TRUE(hit_check::check_target_ladder(run, in, hit_check::sm12_candidate_dump()));
}

// A grid wider than the shape it is told (2 x 2 blocks for m = 128, n = 256,
// over operands that go on): only block (0, 0) lies inside, so only it
// reports, also when the blocks outside run first.
TEST_P(NativeImageTest, BlocksBeyondTheShapeNeverReport) {
  const native_test::Operands ops(256, 512, 256, 128);
  Hash32 all_ones;
  all_ones.fill(0xff);
  ops.prepare(all_ones);
  launch_form(kNativeGemmKernelSymbol, ops, nullptr, nullptr, 2, 2, 128, 256);
  const HostSignalHeader h = ops.report();
  ASSERT_EQ(h.state, kSignalStateFound);
  EXPECT_EQ(h.tile_row, 0u);
  EXPECT_EQ(h.tile_col, 0u);
}

// Every cell of the product and every candidate's transcript, with k values
// after the last whole fold interval (rank 256 over k = 384) multiplied but
// not folded.
TEST_P(NativeImageTest, DebugFormHoldsTheProductAndEveryCandidatesTranscript) {
  for (const auto& [m, n, k, rank] : {std::tuple{256, 512, 384, 128}, std::tuple{128, 256, 384, 256}}) {
    SCOPED_TRACE(testing::Message() << m << " x " << n << " x " << k << " rank " << rank);
    const native_test::Operands ops(m, n, k, rank);
    const SearchInputs in = ops.inputs();
    const int blocks = (m / kNativeTileM) * (n / kNativeTileN);
    DeviceArray<int32_t> values(static_cast<size_t>(m) * n);
    DeviceArray<uint32_t> words(static_cast<size_t>(blocks) * kSm12Candidates * kTranscriptWords);
    ops.prepare(Hash32{});
    launch_debug_form(ops, values.get(), words.get());
    EXPECT_TRUE(ops.report_is_clear()) << "the debug form never reports";
    EXPECT_EQ(values.download(), native_test::cpu_product(in));
    const std::vector<uint32_t> got = words.download();
    int wrong = 0;
    for (int block = 0; block < blocks; ++block) {
      const uint32_t tile_row = static_cast<uint32_t>(block % (m / kNativeTileM));
      const uint32_t tile_col = static_cast<uint32_t>(block / (m / kNativeTileM));
      for (int h = 0; h < kSm12Candidates; ++h) {
        const TranscriptBytes cpu = native_test::sm12_transcript(in, tile_row, tile_col, h);
        wrong += std::memcmp(cpu.data(), &got[(static_cast<size_t>(block) * kSm12Candidates + h) * kTranscriptWords],
                             kTranscriptBytes) != 0;
      }
    }
    EXPECT_EQ(wrong, 0) << "candidates whose transcript differs from the CPU's";
  }
}

KORVANE_BLOCK_ORDERS(NativeImageTest);

// The image in the program's data: in the GPU tree the checked sm_120a cubin
// byte for byte (a CUDA ELF for architecture 120 holding the kernel's
// symbol); in the CPU tree the CPU device's image of the same kernels.
TEST(NativeImage, EmbeddedImageFacts) {
  const NativeGemmImage image = native_gemm_cubin();
  const auto* bytes = static_cast<const uint8_t*>(image.data);
  const std::string text(reinterpret_cast<const char*>(bytes), image.size);
#if defined(KORVANE_CPU_DEVICE)
  EXPECT_EQ(text.substr(0, 8), "KVSIMMOD");
  EXPECT_NE(text.find(kNativeGemmImageName), std::string::npos);
  EXPECT_NE(text.find("120a"), std::string::npos);
#else
  ASSERT_GT(image.size, 64u);
  EXPECT_EQ(std::memcmp(bytes,
                        "\x7f"
                        "ELF",
                        4),
            0);
  uint16_t machine = 0;
  uint32_t flags = 0;
  std::memcpy(&machine, bytes + 0x12, 2);
  std::memcpy(&flags, bytes + 0x30, 4);
  EXPECT_EQ(machine, 190) << "EM_CUDA";
  EXPECT_EQ((flags >> 8) & 0xff, 120u);
  EXPECT_NE(text.find(kNativeGemmKernelSymbol), std::string::npos);
  std::ifstream file(KORVANE_NATIVE_GEMM_CUBIN, std::ios::binary);
  const std::string built((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, built) << "the embedded image is the built cubin";
#endif
}

#if defined(KORVANE_CPU_DEVICE)
// The two tensor maps of a search, read back from the CPU device's encoding:
// A as k x m with box 128 x 128, B as k x n with box 128 x 256.
TEST(NativeImage, TensorMapsOfASearch) {
  sim::ScopedState saved;
  sim::set_devices({sim::device_spec(12, 0)});
  const auto* a = reinterpret_cast<const int8_t*>(uintptr_t{1} << 20);
  const auto* b = reinterpret_cast<const int8_t*>(uintptr_t{3} << 20);
  const NativeTmaMaps maps = native_tma_maps(a, b, 384, 768, 1024);
  struct Want {
    const NativeTmaSlot& slot;
    const int8_t* address;
    uint64_t rows;
    uint32_t box_rows;
  };
  for (const Want& w : {Want{maps.a, a, 384, 128}, Want{maps.b, b, 768, 256}}) {
    SCOPED_TRACE(w.box_rows);
    CUtensorMap map;
    std::memcpy(&map, w.slot.tensor_map, sizeof w.slot.tensor_map);
    sim::TensorMapFields f;
    ASSERT_TRUE(sim::read_tensor_map(map, f));
    EXPECT_EQ(f.address, w.address);
    EXPECT_EQ(f.type, CU_TENSOR_MAP_DATA_TYPE_UINT8);
    EXPECT_EQ(f.rank, 2u);
    EXPECT_EQ(f.dims[0], 1024u);
    EXPECT_EQ(f.dims[1], w.rows);
    EXPECT_EQ(f.strides[1], 1024u);
    EXPECT_EQ(f.box[0], 128u);
    EXPECT_EQ(f.box[1], w.box_rows);
    EXPECT_EQ(f.element_strides[0], 1u);
    EXPECT_EQ(f.element_strides[1], 1u);
    EXPECT_EQ(f.interleave, CU_TENSOR_MAP_INTERLEAVE_NONE);
    EXPECT_EQ(f.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
    EXPECT_EQ(f.l2_promotion, CU_TENSOR_MAP_L2_PROMOTION_L2_128B);
    EXPECT_EQ(f.oob_fill, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  }
}
#endif

// The image is built for exactly 12.0: on 12.1 it does not load and the
// device's handle is null (the search falls back); 12.0 gets a handle.
TEST(NativeImage, LoadsOnTwelveZeroOnly) {
#if defined(KORVANE_CPU_DEVICE)
  sim::ScopedState saved;
  sim::set_devices({sim::device_spec(12, 1), sim::device_spec(12, 0)});
  NativeGemmFunctionCache cache(process_native_gemm_driver());
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cache.function_for(0), nullptr);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_NE(cache.function_for(1), nullptr);
#else
  GTEST_SKIP() << "needs devices of compute capability 12.0 and 12.1";
#endif
}

}  // namespace
}  // namespace korvane
