// Kernels 0 and 1 of the xk images on the CPU device, launched through the
// driver as the native search launches them, against host ground truth: the
// lane seeds from HostBlake3Hasher and the BLAKE3 library, the planes from the
// ampere backend's own noise operations on the same A.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "backends/tensor_core_shared_ops.h"
#include "support/block_order.h"
#include "support/device.h"
#include "xk/host_blake3_hasher.h"
#include "xk/xk_error_lines.h"
#include "xk/xk_kernel_params.h"
#include "xk/xk_layout.h"
#include "xk/xk_module.h"
#include "xk_sim_support.h"

extern "C" {
#include "blake3.h"
}

namespace korvane {
namespace {

using test::DeviceBytes;
using xk_test::on_fresh_thread;
using xk_test::pattern;
using xk_test::XkDevice;
using Bytes = std::vector<uint8_t>;

constexpr int kK = 4096;


// The module of the thread's device and one of its kernels.
CUfunction kernel(int number) {
  (void)cudaFree(nullptr);
  CUmodule module = nullptr;
  EXPECT_EQ(xk_load_module(&module), CUDA_SUCCESS);
  CUfunction f = nullptr;
  EXPECT_EQ(xk_driver_call(&CudaDriverApi::cuModuleGetFunction, &f, module, xk_kfn(number)), CUDA_SUCCESS);
  return f;
}

CUresult launch(CUfunction f, dim3 grid, unsigned threads, void** args) {
  return xk_launch_kernel(f, grid, threads, nullptr, args);
}

std::array<uint8_t, 32> plain_blake3(const Bytes& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Lane l: tail = (base + l) as 8 little-endian bytes and input bytes 0..7; the
// root of A is the keyed hash of the zero prefix and the tail; the seed is
// BLAKE3(b_seed || root).
TEST(XkSeedKernel, SeedsAndTailsEqualTheHostGroundTruth) {
  struct Case {
    int rows;
    int lanes;
    uint64_t base;
    bool input_zero;
  };
  const Case cases[] = {{256, 5, 1000, true}, {256, 130, 0xfffffffffffffff0ull, false}, {512, 64, 77, true}};
  const auto key = pattern(32, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE("rows " + std::to_string(c.rows) + " lanes " + std::to_string(c.lanes));
    XkDevice device(sim::device_spec(8, 6), std::to_string(c.rows), std::nullopt);
    on_fresh_thread([&] {
      const uint64_t prefix = static_cast<uint64_t>(c.rows) * kK - 16;
      const Bytes zeros(prefix, 0);
      HostBlake3Hasher hasher{std::span<const uint8_t, 32>(key.data(), 32)};
      hasher.update(zeros);
      Bytes records(static_cast<size_t>(c.lanes) * xk_blake3::kRecordBytes);
      export_lane_hasher_states(zeros.data(), prefix, std::span<const uint8_t, 32>(key.data(), 32), records.data(),
                                c.lanes);
      const Bytes input = c.input_zero ? Bytes(32, 0) : pattern(32, 9);
      const Bytes b_seeds = pattern(32 * static_cast<size_t>(c.lanes), 3);
      DeviceBytes d_scratch(records.size()), d_input(input), d_states(records), d_b(b_seeds);
      DeviceBytes d_a(32 * static_cast<size_t>(c.lanes)), d_tails(16 * static_cast<size_t>(c.lanes));
      SeedKernelParams p{d_scratch.get(), d_input.get(), d_states.get(),         1,
                         static_cast<uint64_t>(c.lanes), c.base, d_b.get(), d_a.get(), d_tails.get()};
      void* args[] = {&p.lane_scratch, &p.input, &p.lane_states, &p.nonce_step, &p.lanes,
                      &p.nonce_base,   &p.b_seeds, &p.a_seeds,   &p.tails};
      ASSERT_EQ(launch(kernel(0), dim3(1), 128, args), CUDA_SUCCESS);
      const Bytes seeds = d_a.download();
      const Bytes tails = d_tails.download();
      const Bytes scratch = d_scratch.download();
      for (int l = 0; l < c.lanes; ++l) {
        Bytes tail(16);
        const uint64_t nonce = c.base + static_cast<uint64_t>(l);
        for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(nonce >> (8 * i));
        std::copy(input.begin(), input.begin() + 8, tail.begin() + 8);
        ASSERT_EQ(Bytes(tails.begin() + 16 * l, tails.begin() + 16 * l + 16), tail) << "lane " << l;
        HostBlake3Hasher lane = hasher;
        lane.update(tail);
        const auto root = lane.finalize();
        Bytes chain(b_seeds.begin() + 32 * l, b_seeds.begin() + 32 * l + 32);
        chain.insert(chain.end(), root.begin(), root.end());
        const auto truth = plain_blake3(chain);
        ASSERT_EQ(0, std::memcmp(seeds.data() + 32 * l, truth.data(), 32)) << "lane " << l;
        const auto continued = lane.lane_record();
        ASSERT_EQ(0, std::memcmp(scratch.data() + xk_blake3::kRecordBytes * l, continued.data(), continued.size()))
            << "lane " << l;
      }
    });
  }
}

// A (rows x 4096) of one lane: zero but for the 16-byte tail at its end.
Bytes lane_matrix(int rows, const uint8_t* tail) {
  Bytes a(static_cast<size_t>(rows) * kK, 0);
  std::memcpy(a.data() + a.size() - 16, tail, 16);
  return a;
}

// The ampere backend's noise operations on A with a_noise_seed: A' row-major.
Bytes noised_by_the_backend(const Bytes& a, int rows, const uint8_t* seed) {
  constexpr int kRank = 256;
  DeviceBytes d_a(a), d_seed(Bytes(seed, seed + 32)), d_other(Bytes(32, 0));
  DeviceBytes left(static_cast<size_t>(rows) * kRank), right(static_cast<size_t>(kRank) * kK);
  DeviceBytes b_left(16 * kRank), b_right(static_cast<size_t>(kRank) * kK), out(a.size());
  DeviceBytes idx0(2 * kK), idx1(2 * kK);
  auto s8 = [](const DeviceBytes& d) { return reinterpret_cast<int8_t*>(d.get()); };
  EXPECT_EQ(tovin_ampere_noise_gen(kRank, rows, 16, kK, s8(left), s8(right), s8(b_right), s8(b_left), d_seed.get(),
                                   d_other.get(), nullptr),
            0);
  EXPECT_EQ(tovin_ampere_apply_sparse_noise(s8(d_a), s8(left), s8(right), s8(out),
                                            reinterpret_cast<int16_t*>(idx0.get()),
                                            reinterpret_cast<int16_t*>(idx1.get()), rows, kK, kRank, nullptr),
            0);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return out.download();
}

// Kernel 1 writes each lane's A', noised as the noise operations do it, in the
// search layout; block sizes 256 (the native batch) and 64 (the benchmark),
// blocks in both orders.
TEST(XkPlaneKernel, PlanesEqualTheNoiseOperationsInTheSearchLayout) {
  constexpr int kRows = 256;
  constexpr int kLanes = 3;
  const Bytes seeds = pattern(32 * kLanes, 5);
  const Bytes tails = pattern(16 * kLanes, 6);
  std::vector<Bytes> expected;
  {
    XkDevice device(sim::device_spec(8, 6), std::to_string(kRows), std::nullopt);
    on_fresh_thread([&] {
      for (int l = 0; l < kLanes; ++l) {
        const Bytes noised = noised_by_the_backend(lane_matrix(kRows, tails.data() + 16 * l), kRows,
                                                   seeds.data() + 32 * l);
        Bytes laid(noised.size());
        for (uint64_t r = 0; r < kRows; ++r) {
          for (uint64_t c = 0; c < kK; ++c) laid[xk_layout::element_offset(r, c, kK)] = noised[r * kK + c];
        }
        expected.push_back(laid);
      }
    });
  }
  for (int threads : {256, 64}) {
    test::for_each_block_order([&](const std::string& order) {
      SCOPED_TRACE(order + ", " + std::to_string(threads) + " threads");
      XkDevice device(sim::device_spec(8, 9), std::to_string(kRows), std::nullopt);
      on_fresh_thread([&] {
        const uint64_t plane = static_cast<uint64_t>(kRows) * kK;
        DeviceBytes d_seeds(seeds), d_tails(tails), d_planes((kLanes + 1) * plane);
        d_planes.upload(Bytes((kLanes + 1) * plane, 0xcc));
        PlaneKernelParams p{d_seeds.get(), d_tails.get(), 16, kLanes, kRows, nullptr, kRows,
                            reinterpret_cast<int8_t*>(d_planes.get()), plane};
        void* args[] = {&p.a_seeds, &p.tails, &p.tail_bytes, &p.lanes,      &p.rows,
                        &p.row_table, &p.plane_rows, &p.planes, &p.plane_bytes};
        // One lane more in the grid than the batch: that lane's blocks write nothing.
        ASSERT_EQ(launch(kernel(1), dim3(kRows / 128, kLanes + 1), static_cast<unsigned>(threads), args),
                  CUDA_SUCCESS);
        const Bytes planes = d_planes.download();
        for (int l = 0; l < kLanes; ++l) {
          EXPECT_TRUE(std::equal(expected[l].begin(), expected[l].end(), planes.begin() + l * plane)) << "lane " << l;
        }
        EXPECT_EQ(Bytes(planes.begin() + kLanes * plane, planes.end()), Bytes(plane, 0xcc));
      });
    });
  }
}

}  // namespace
}  // namespace korvane
