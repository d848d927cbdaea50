// The thread context and the runtime search path on the CPU device: xk_init
// and its lines, the relayout kernels against host references, hit reading.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csrc/gemm/fill_rule.h"
#include "csrc/gemm/noise_reference.h"
#include "proof/oracle.h"
#include "support/block_order.h"
#include "support/cuda_elf.h"
#include "support/device.h"
#include "xk/xk_context.h"
#include "xk/xk_error_lines.h"
#include "xk/xk_layout.h"
#include "xk/xk_runtime_kernels.h"
#include "xk/xk_runtime_search.h"
#include "xk_sim_support.h"

namespace korvane {
namespace {

using test::DeviceBytes;
using test::ScopedEnv;
using xk_test::on_fresh_thread;
using xk_test::pattern;
using xk_test::without_line_numbers;
using xk_test::XkDevice;
using Bytes = std::vector<uint8_t>;


TEST(XkInit, OnceThenReadyWithItsSizes) {
  XkDevice device(sim::device_spec(8, 6), std::string("256"), std::string("512"));
  on_fresh_thread([] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(xk_init(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[xk] initialized (builtin)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(xk_init(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a second xk_init prints nothing";
    const XkContext& c = xk_context();
    EXPECT_EQ(c.kWrM, 256);
    EXPECT_EQ(c.kWrN, 512);
    EXPECT_FALSE(c.g_raw_launch);
    std::vector<int32_t> ident(16384);
    ASSERT_EQ(cudaMemcpy(ident.data(), c.g_buf15, 0x10000, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < 16384; ++i) ASSERT_EQ(ident[i], i);
  });
  // Sizes are fixed at the first xk_init of a thread.
  on_fresh_thread([] {
    ScopedEnv rows("TOVIN_XK_M", std::string("1024"));
    EXPECT_EQ(xk_init(), 1);
    EXPECT_EQ(xk_context().kWrM, 1024);
    ScopedEnv later("TOVIN_XK_M", std::string("512"));
    EXPECT_EQ(xk_init(), 1);
    EXPECT_EQ(xk_context().kWrM, 1024);
  });
}

TEST(XkInit, NamesTheModuleItsSource) {
  test::TempDir dir;
  ScopedEnv cubin("TOVIN_XK_CUBIN", dir.write_file("xk.cubin", test::cuda_elf_header(89)));
  XkDevice device(sim::device_spec(8, 9), std::string("256"), std::nullopt);
  on_fresh_thread([] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(xk_init(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[xk] initialized (file)\n");
  });
}

// A cubin built for another architecture is refused by the load, and the
// line names the call.
TEST(XkInit, CubinOfAnotherArchitectureIsRefusedNamingTheLoad) {
  test::TempDir dir;
  ScopedEnv cubin("TOVIN_XK_CUBIN", dir.write_file("xk.cubin", test::cuda_elf_header(90, true)));
  XkDevice device(sim::device_spec(8, 9), std::string("256"), std::nullopt);
  on_fresh_thread([] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(xk_init(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[xk] DRV xk_load_module(&g_mod) @ "), std::string::npos) << err;
    EXPECT_NE(err.find(xk_driver_error_text(CUDA_ERROR_NO_BINARY_FOR_GPU)), std::string::npos) << err;
  });
}

TEST(XkInit, PackedLaunchesOnComputeCapability120WithTheSwitchOn) {
  ScopedEnv sm120("TOVIN_XK_SM120", std::nullopt);
  const std::pair<const char*, bool> cases[] = {{"NVIDIA GeForce RTX 5090", true}, {"NVIDIA GeForce RTX 5070", false}};
  for (const auto& [name, raw] : cases) {
    XkDevice device(sim::device_spec(12, 0, name), std::string("256"), std::nullopt);
    on_fresh_thread([raw = raw] {
      ASSERT_EQ(xk_init(), 1);
      EXPECT_EQ(xk_context().g_raw_launch, raw);
    });
  }
}

// Every failing step prints its one line; the failure is final for the thread.
TEST(XkInit, FailureLines) {
  test::TempDir dir;
  const std::string missing = dir.path() + "/missing.cubin";
  const std::string allocation_labels[] = {
      "cudaMalloc(&g_A, (size_t)kWrM * kWrK)", "cudaMalloc(&g_B, (size_t)kWrN * kWrK)",
      "cudaMalloc(&g_buf14, 0x10000)",         "cudaMalloc(&g_buf15, 0x10000)",
      "cudaMalloc(&g_buf16, 0x20)",            "cudaMalloc(&g_buf17, 0x800)",
      "cudaMalloc(&g_buf19, 0x4)",             "cudaMalloc(&g_buf20, 0x4000)",
      "cudaMalloc(&g_buf21, 0x4000)",
  };
  struct Case {
    int major;
    std::optional<std::string> cubin;
    int failing_allocation;
    std::string line;
  };
  std::vector<Case> cases = {
      {9, std::nullopt, 0,
       "[xk] DRV xk_load_module(&g_mod) @ N: no kernel image is available for execution on the device\n"},
      {8, missing, 0, "[xk] DRV xk_load_module(&g_mod) @ N: file not found\n"},
  };
  for (int n = 1; n <= 9; ++n) {
    cases.push_back({8, std::nullopt, n, "[xk] RT " + allocation_labels[n - 1] + " @ N: out of memory\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScopedEnv cubin("TOVIN_XK_CUBIN", c.cubin);
    XkDevice device(sim::device_spec(c.major, c.major == 9 ? 0 : 6), std::string("256"), std::nullopt);
    on_fresh_thread([&] {
      (void)cudaFree(nullptr);
      sim::fail_nth_allocation(c.failing_allocation);
      testing::internal::CaptureStderr();
      EXPECT_EQ(xk_init(), 0);
      EXPECT_EQ(without_line_numbers(testing::internal::GetCapturedStderr()), c.line);
      sim::fail_nth_allocation(0);
      EXPECT_FALSE(xk_ok());
      testing::internal::CaptureStderr();
      EXPECT_EQ(xk_init(), 0);
      // The runtime path returns -1 at once, never touching the (null) operands.
      EXPECT_EQ(xk_mine_raw(nullptr, nullptr, 256, 256, 4096, nullptr, nullptr, nullptr, 8, nullptr), -1);
      EXPECT_EQ(xk_launch_generated(1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 256, 256, 4096, 256,
                                    nullptr, nullptr, nullptr),
                -1);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no second line";
    });
  }
}

// Operands of other sizes than the context's are refused before any launch.
TEST(XkRuntimeSearch, OperandsOfOtherSizesAreRefused) {
  XkDevice device(sim::device_spec(8, 6), std::string("256"), std::nullopt);
  on_fresh_thread([] {
    ASSERT_EQ(xk_init(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xk_enqueue_raw(nullptr, nullptr, 512, 256, 4096, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(xk_enqueue_raw(nullptr, nullptr, 256, 256, 1024, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[xk] operands 512x256x4096 are not the xk sizes 256x256x4096\n"
              "[xk] operands 256x256x1024 are not the xk sizes 256x256x4096\n");
  });
}

// A relayout that cannot launch fails the enqueue before the search: it would
// otherwise search the operands of an earlier attempt.
TEST(XkRuntimeSearch, ARelayoutThatCannotLaunchFailsTheEnqueue) {
  XkDevice device(sim::device_spec(8, 6), std::string("256"), std::nullopt);
  on_fresh_thread([] {
    ASSERT_EQ(xk_init(), 1);
    const XkContext& c = xk_context();
    for (int failing : {1, 2}) {
      sim::fail_nth_launch(failing);
      testing::internal::CaptureStderr();
      EXPECT_EQ(xk_enqueue_raw(c.g_A, c.g_B, 256, 256, 4096, c.g_buf17, c.g_buf16, nullptr), -1);
      sim::fail_nth_launch(0);
      EXPECT_EQ(without_line_numbers(testing::internal::GetCapturedStderr()),
                failing == 1 ? "[xk] RT xk_ka(a_noised, g_A, m, k) @ N: unspecified launch failure\n"
                             : "[xk] RT xk_kb(b_noised, g_B, n, k) @ N: unspecified launch failure\n");
    }
  });
}

// The host's picture of a plane in the search layout.
Bytes laid_out(const Bytes& rows_major, uint64_t rows, uint64_t k) {
  Bytes out(rows_major.size());
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < k; ++c) out[xk_layout::element_offset(r, c, k)] = rows_major[r * k + c];
  }
  return out;
}


TEST(XkRuntimeKernels, RelayoutsEqualTheHostLayout) {
  constexpr int kRows = 64;
  constexpr int kK = 4096;
  constexpr int kRank = 64;
  std::array<uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 5 + 1);
  const Bytes src = pattern(static_cast<size_t>(kRows) * kK, 4);
  const std::vector<int8_t> left = noise::left_factor(seed, kRows, kRank);
  const noise::SparseIndices indices = noise::sparse_indices_of(noise::right_factor(seed, kRank, kK), kRank, kK);
  const std::span<const int8_t> signed_src(reinterpret_cast<const int8_t*>(src.data()), src.size());
  const std::vector<int8_t> noised = noise::noise_matrix(signed_src, kRows, kK, left, kRank, indices);
  std::vector<int8_t> filled(src.size());
  for (size_t i = 0; i < filled.size(); ++i) filled[i] = fill_byte(77, i);
  const std::vector<int8_t> generated = noise::noise_matrix(filled, kRows, kK, left, kRank, indices);
  auto bytes = [](const std::vector<int8_t>& v) { return Bytes(v.begin(), v.end()); };
  auto as_bytes = [](const auto& v) {
    return Bytes(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data() + v.size()));
  };

  test::for_each_block_order([&](const std::string& order) {
    SCOPED_TRACE(order);
    XkDevice device(sim::device_spec(8, 6), std::nullopt, std::nullopt);
    on_fresh_thread([&] {
      DeviceBytes d_src(src), d_left(as_bytes(left)), d_idx0(as_bytes(indices.idx0)), d_idx1(as_bytes(indices.idx1));
      DeviceBytes out(src.size());
      auto s8 = [](const DeviceBytes& d) { return reinterpret_cast<int8_t*>(d.get()); };
      auto s16 = [](const DeviceBytes& d) { return reinterpret_cast<const int16_t*>(d.get()); };
      const auto check = [&](cudaError_t launched, const Bytes& expected, const char* name) {
        ASSERT_EQ(launched, cudaSuccess) << name;
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(out.download(), laid_out(expected, kRows, kK)) << name;
        out.upload(Bytes(src.size(), 0));
      };
      check(launch_xk_ka(s8(d_src), s8(out), kRows, kK, nullptr), src, "xk_ka");
      check(launch_xk_kb(s8(d_src), s8(out), kRows, kK, nullptr), src, "xk_kb");
      check(launch_xk_kaf(s8(d_src), s8(d_left), s16(d_idx0), s16(d_idx1), s8(out), kRows, kK, kRank, nullptr),
            bytes(noised), "xk_kaf");
      check(launch_xk_kbf(s8(d_src), s8(d_left), s16(d_idx0), s16(d_idx1), s8(out), kRows, kK, kRank, nullptr),
            bytes(noised), "xk_kbf");
      check(launch_xk_kag(77, s8(d_left), s16(d_idx0), s16(d_idx1), s8(out), kRows, kK, kRank, nullptr),
            bytes(generated), "xk_kag");
      check(launch_xk_kbg(77, s8(d_left), s16(d_idx0), s16(d_idx1), s8(out), kRows, kK, kRank, nullptr),
            bytes(generated), "xk_kbg");
    });
  });
}

TEST(XkRuntimeKernels, GatherAndFill) {
  XkDevice device(sim::device_spec(8, 6), std::nullopt, std::nullopt);
  on_fresh_thread([] {
    const Bytes src = pattern(10000, 2);
    const std::vector<uint64_t> offsets = {0, 9990, 4321};
    DeviceBytes d_src(src), d_out(30), d_offsets(Bytes(reinterpret_cast<const uint8_t*>(offsets.data()),
                                                         reinterpret_cast<const uint8_t*>(offsets.data() + 3)));
    ASSERT_EQ(launch_xk_ku(reinterpret_cast<int8_t*>(d_src.get()), reinterpret_cast<int8_t*>(d_out.get()),
                           reinterpret_cast<const uint64_t*>(d_offsets.get()), 3, 10, nullptr),
              cudaSuccess);
    Bytes expected;
    for (uint64_t o : offsets) expected.insert(expected.end(), src.begin() + o, src.begin() + o + 10);
    EXPECT_EQ(d_out.download(), expected);

    DeviceBytes filled(1027);
    ASSERT_EQ(launch_xk_kf(reinterpret_cast<int8_t*>(filled.get()), 1027, 40503, dim3(2), dim3(64), nullptr),
              cudaSuccess);
    const Bytes got = filled.download();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<int8_t>(got[i]), fill_byte(40503, i)) << i;
  });
}

// Count 0 leaves out[] alone; 9 hits with cap 8 fill 8 records and return 9.
// Codes are (row / 16) * (kWrN / 16) + column / 16.
TEST(XkRuntimeSearch, ReadHits) {
  XkDevice device(sim::device_spec(8, 6), std::string("256"), std::string("16384"));
  on_fresh_thread([] {
    ASSERT_EQ(xk_init(), 1);
    const XkContext& c = xk_context();
    XkCandidate out[10];
    for (XkCandidate& o : out) o = XkCandidate{-1, -1, 111, 222};
    uint32_t count = 0;
    ASSERT_EQ(cudaMemcpy(c.g_buf19, &count, 4, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(xk_read_hits(out, 8), 0);
    EXPECT_EQ(out[0].row, -1);
    const uint32_t codes[9] = {0x400, 0x3ff, 0, 1025, 5, 6, 7, 8, 9};
    count = 9;
    ASSERT_EQ(cudaMemcpy(c.g_buf21, codes, sizeof codes, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(c.g_buf19, &count, 4, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(xk_read_hits(out, 8), 9);
    EXPECT_EQ(out[0].row, 16);
    EXPECT_EQ(out[0].col, 0);
    EXPECT_EQ(out[1].row, 0);
    EXPECT_EQ(out[1].col, 16368);
    EXPECT_EQ(out[3].row, 16);
    EXPECT_EQ(out[3].col, 16);
    EXPECT_EQ(out[7].col, 128);
    EXPECT_EQ(out[7].lane, 111u) << "lane and code are left as they were";
    EXPECT_EQ(out[7].code, 222u);
    EXPECT_EQ(out[8].row, -1) << "nothing past cap";
    // A cap beyond the device arrays reads no more than they hold.
    count = 5000;
    ASSERT_EQ(cudaMemcpy(c.g_buf19, &count, 4, cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<XkCandidate> many(6000, XkCandidate{-1, -1, 0, 0});
    EXPECT_EQ(xk_read_hits(many.data(), 6000), 5000);
    EXPECT_NE(many[4095].row, -1);
    EXPECT_EQ(many[4096].row, -1);
  });
  EXPECT_EQ(xk_decode_runtime_code(945, 15104).row, 16);
  EXPECT_EQ(xk_decode_runtime_code(945, 15104).col, 16);
}

}  // namespace
}  // namespace korvane
