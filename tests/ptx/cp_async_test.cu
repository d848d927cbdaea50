// cp.async through the instruction layer: copies of 16 (.cg and .ca), 8 and 4
// bytes and the zero-fill form land when a wait completes their group. On the
// CPU device a stage read before its wait still holds its old bytes, exactly
// as a GPU may show them; after the wait, and after a barrier for other
// threads' copies, the new ones.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/launch.h"
#include "ptx/cp_async.cuh"
#include "ptx/ptx_fixture.h"

namespace korvane::ptx_test::cp_async_tests {

using korvane::ptx::Cache;

constexpr unsigned kThreads = 64;
constexpr int kSeen = 6;

__host__ __device__ inline uint4 old_bytes(unsigned stage, unsigned thread) {
  return uint4{0xa0a0a0a0u + stage, thread, ~thread, 0x5a5a5a5au};
}

// src holds 4 rows of kThreads values (one per stage). seen[i][thread]:
//   0  stage 0 before any wait          3  stage 1 of the next thread after wait_all and a barrier
//   1  stage 0 after wait_group 1       4  stage 2 (zero-filled) of the next thread, likewise
//   2  stage 1 after wait_group 1       5  stage 3 (8 + 4 bytes) of the next thread, likewise
__global__ void cp_async_stages_kernel(const uint4* src, uint4* seen) {
  __shared__ uint4 stage[4][kThreads];
  const unsigned t = threadIdx.x, next = (t + 1) % kThreads;
  for (unsigned s = 0; s < 4; ++s) stage[s][t] = old_bytes(s, t);
  __syncthreads();
  korvane::ptx::cp_async<16, Cache::Global>(&stage[0][t], &src[t]);
  korvane::ptx::cp_async_commit_group();
  korvane::ptx::cp_async<16, Cache::All>(&stage[1][t], &src[kThreads + t]);
  korvane::ptx::cp_async_zfill<16, Cache::Global>(&stage[2][t], &src[2 * kThreads + t], static_cast<int>(t % 17));
  korvane::ptx::cp_async<8>(&stage[3][t].x, &src[3 * kThreads + t].x);
  korvane::ptx::cp_async<4>(&stage[3][t].z, &src[3 * kThreads + t].z);
  korvane::ptx::cp_async_commit_group();
  seen[t] = stage[0][t];
  korvane::ptx::cp_async_wait_group<1>();
  seen[kThreads + t] = stage[0][t];
  seen[2 * kThreads + t] = stage[1][t];
  korvane::ptx::cp_async_wait_all();
  __syncthreads();
  seen[3 * kThreads + t] = stage[1][next];
  seen[4 * kThreads + t] = stage[2][next];
  seen[5 * kThreads + t] = stage[3][next];
}

bool same(const uint4& a, const uint4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// In the CPU device's second schedule (results at issue) a stage read
// before its wait already holds the new bytes.
void expect_stages(bool at_issue) {
  std::vector<uint4> src(4 * kThreads);
  for (unsigned i = 0; i < src.size(); ++i) src[i] = uint4{0x01010101u * (i % 251), i, 3 * i + 1, ~(7 * i)};
  constexpr unsigned kBlocks = 2;
  DeviceBuffer<uint4> d_src(src);
  DeviceBuffer<uint4> seen(std::vector<uint4>(kSeen * kThreads * kBlocks));
  ASSERT_EQ(kv_launch(cp_async_stages_kernel, dim3(kBlocks), dim3(kThreads), 0, nullptr, d_src.get(), seen.get()),
            cudaSuccess);
  const std::vector<uint4> got = seen.download();
  for (unsigned t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const unsigned next = (t + 1) % kThreads;
#if defined(KORVANE_CPU_DEVICE)
    EXPECT_TRUE(same(got[t], at_issue ? src[t] : old_bytes(0, t))) << "stage 0 read before its wait";
    EXPECT_TRUE(same(got[2 * kThreads + t], at_issue ? src[kThreads + t] : old_bytes(1, t)))
        << "group 1 landed at wait_group 1";
#else
    (void)at_issue;
#endif
    EXPECT_TRUE(same(got[kThreads + t], src[t])) << "stage 0 after wait_group 1";
    EXPECT_TRUE(same(got[3 * kThreads + t], src[kThreads + next])) << "stage 1 after wait_all";
    uint4 zero_filled{};
    std::memcpy(&zero_filled, &src[2 * kThreads + next], next % 17);
    EXPECT_TRUE(same(got[4 * kThreads + t], zero_filled)) << "zero-filled stage 2";
    const uint4 s3 = src[3 * kThreads + next];
    EXPECT_TRUE(same(got[5 * kThreads + t], uint4{s3.x, s3.y, s3.z, old_bytes(3, next).w})) << "8 + 4 bytes";
  }
}

TEST_P(PtxKernelTest, CpAsyncLandsAtTheWait) {
  expect_stages(false);
#if defined(KORVANE_CPU_DEVICE)
  SCOPED_TRACE("results at issue");
  sim::set_async_at_issue(true);
  expect_stages(true);
#endif
}

}  // namespace korvane::ptx_test::cp_async_tests
