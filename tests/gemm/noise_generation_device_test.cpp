// NoiseGenerationKernel on a device (the CPU device in the CPU tree): the four
// factors equal the CPU reference bit for bit for every rank and instance, in
// both block orders; each matrix's factors come from its own seed alone; a
// failed launch ends the process with the launcher's line.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "csrc/gemm/noise_generation_host.h"
#include "csrc/gemm/noise_reference.h"
#include "support/block_order.h"
#include "support/device.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane {
namespace {

using test::DeviceBytes;
using Seed = std::array<uint8_t, noise::kSeedBytes>;

constexpr uint8_t kUntouched = 0x5a;

Seed seed_from(uint8_t first) {
  Seed s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first * 7 + i * 13);
  return s;
}

std::vector<int8_t> as_int8(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// Device buffers of one request, filled with kUntouched before the launch.
struct NoiseBuffers {
  NoiseBuffers(int m, int n, int k, int rank)
      : a_left(static_cast<size_t>(m) * rank),
        a_right(static_cast<size_t>(rank) * k),
        b_right(static_cast<size_t>(rank) * k),
        b_left(static_cast<size_t>(n) * rank),
        seeds(64) {
    for (const DeviceBytes* d : {&a_left, &a_right, &b_right, &b_left}) {
      EXPECT_EQ(cudaMemset(d->get(), kUntouched, d->size()), cudaSuccess);
    }
  }
  NoiseGenerationArgs request(int m, int n, int k, int rank) const {
    NoiseGenerationArgs args{};
    args.a_left = reinterpret_cast<int8_t*>(a_left.get());
    args.a_right = reinterpret_cast<int8_t*>(a_right.get());
    args.b_right = reinterpret_cast<int8_t*>(b_right.get());
    args.b_left = reinterpret_cast<int8_t*>(b_left.get());
    args.m = m;
    args.n = n;
    args.k = k;
    args.rank = rank;
    args.a_noise_seed = seeds.get();
    args.b_noise_seed = seeds.get() + 32;
    return args;
  }
  DeviceBytes a_left, a_right, b_right, b_left, seeds;
};

using Launcher = cudaError_t (*)(const NoiseGenerationArgs&, cudaStream_t);

struct Instance {
  int rank, threads;
  Launcher launch;
};

const Instance kInstances[] = {
    {64, 32, launch_noise_generation<64, 32>},     {64, 64, launch_noise_generation<64, 64>},
    {64, 128, launch_noise_generation<64, 128>},   {128, 32, launch_noise_generation<128, 32>},
    {128, 64, launch_noise_generation<128, 64>},   {128, 128, launch_noise_generation<128, 128>},
    {256, 32, launch_noise_generation<256, 32>},   {256, 64, launch_noise_generation<256, 64>},
    {256, 128, launch_noise_generation<256, 128>},
};

class NoiseGenerationDevice : public test::DeviceTest {};

TEST_F(NoiseGenerationDevice, FactorsEqualTheReferenceForEveryInstance) {
  // m and n end inside a block, k = 4097 one column into a fifth 1024-column block.
  const int m = 100, n = 37, k = 4097;
  const Seed a_seed = seed_from(1), b_seed = seed_from(2);
  test::for_each_block_order([&](const std::string& order) {
    for (const Instance& inst : kInstances) {
      SCOPED_TRACE(order + ", rank " + std::to_string(inst.rank) + ", " + std::to_string(inst.threads) + " threads");
      NoiseBuffers buffers(m, n, k, inst.rank);
      buffers.seeds.upload(a_seed);
      buffers.seeds.upload(b_seed, 32);
      ASSERT_EQ(inst.launch(buffers.request(m, n, k, inst.rank), nullptr), cudaSuccess);
      sync();
      EXPECT_EQ(as_int8(buffers.a_left.download()), noise::left_factor(a_seed, m, inst.rank));
      EXPECT_EQ(as_int8(buffers.a_right.download()), noise::right_factor(a_seed, inst.rank, k));
      EXPECT_EQ(as_int8(buffers.b_right.download()), noise::right_factor(b_seed, inst.rank, k));
      EXPECT_EQ(as_int8(buffers.b_left.download()), noise::left_factor(b_seed, n, inst.rank));
    }
  });
}

TEST_F(NoiseGenerationDevice, OnlyBFactorsLeaveAUntouched) {
  const int m = 64, n = 70, k = 1500, rank = 128;
  const Seed b_seed = seed_from(3);
  NoiseBuffers buffers(m, n, k, rank);
  buffers.seeds.upload(b_seed, 32);
  NoiseGenerationArgs args = buffers.request(m, n, k, rank);
  args.a_left = nullptr;
  args.a_right = nullptr;
  ASSERT_EQ((launch_noise_generation<128, 128>(args, nullptr)), cudaSuccess);
  sync();
  EXPECT_EQ(buffers.a_left.download(), std::vector<uint8_t>(buffers.a_left.size(), kUntouched));
  EXPECT_EQ(buffers.a_right.download(), std::vector<uint8_t>(buffers.a_right.size(), kUntouched));
  EXPECT_EQ(as_int8(buffers.b_right.download()), noise::right_factor(b_seed, rank, k));
  EXPECT_EQ(as_int8(buffers.b_left.download()), noise::left_factor(b_seed, n, rank));
}

TEST_F(NoiseGenerationDevice, EachMatrixFollowsItsOwnSeedOnly) {
  const int m = 40, n = 40, k = 600, rank = 64;
  std::vector<std::vector<uint8_t>> a_factors;
  for (uint8_t b_first : {10, 11}) {
    NoiseBuffers buffers(m, n, k, rank);
    buffers.seeds.upload(seed_from(9));
    buffers.seeds.upload(seed_from(b_first), 32);
    ASSERT_EQ((launch_noise_generation<64, 128>(buffers.request(m, n, k, rank), nullptr)), cudaSuccess);
    sync();
    std::vector<uint8_t> a = buffers.a_left.download();
    const std::vector<uint8_t> ar = buffers.a_right.download();
    a.insert(a.end(), ar.begin(), ar.end());
    a_factors.push_back(a);
    if (b_first == 11) {
      EXPECT_NE(as_int8(buffers.b_left.download()), noise::left_factor(seed_from(10), n, rank));
    }
  }
  EXPECT_EQ(a_factors[0], a_factors[1]);
}

#if defined(KORVANE_CPU_DEVICE)
// The CPU device fails the noise kernel's next launch on request, found by the
// operator's type name.
std::string failed_launch_text() { return cudaGetErrorString(cudaErrorLaunchFailure); }
void make_next_launch_fail() { sim::fail_launch_named("tovin::NoiseGenerationKernel<128, 128>"); }
#else
// Without a driver the runtime cannot start: a launch fails with the error
// that cudaGetDeviceCount reports.
std::string failed_launch_text() {
  int count = 0;
  const cudaError_t error = cudaGetDeviceCount(&count);
  (void)cudaGetLastError();
  return cudaGetErrorString(error);
}
void make_next_launch_fail() {}
#endif

// A failed launch comes back to the caller (the process goes on), the runtime's
// last error is read on the way, and its text names the launcher's location.
TEST(NoiseGenerationLaunch, FailedLaunchReturnsItsError) {
#if defined(KORVANE_CPU_DEVICE)
  const sim::ScopedState restore;  // a fault that never fired must not reach later tests
#else
  if (test::device_usable()) GTEST_SKIP() << "a GPU would run the launch";
#endif
  static uint8_t host_bytes[64];  // never read: the launch fails first
  NoiseGenerationArgs args{};
  args.b_left = reinterpret_cast<int8_t*>(host_bytes);
  args.n = 1;
  args.a_noise_seed = host_bytes;
  args.b_noise_seed = host_bytes + 32;
  make_next_launch_fail();
  const cudaError_t error = launch_noise_generation<128, 128>(args, nullptr);
  EXPECT_EQ(cudaGetErrorString(error), failed_launch_text());
#if defined(KORVANE_CPU_DEVICE)
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // read by the launcher (a driverless runtime's error stays)
#endif
  EXPECT_EQ(noise_generation_error_text(error),
            "CUDA error: " + failed_launch_text() + " at gemm/noise_generation_host:54");
}

}  // namespace
}  // namespace korvane
