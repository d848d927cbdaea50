#include "driver/matrix_seed.h"

#include <unistd.h>

#include <ctime>
#include <random>

namespace korvane {
namespace {

constexpr uint64_t kEntropyStart = 0x746f7669ull;

}  // namespace

uint64_t seed_mix(uint64_t x) {
  uint64_t z = x + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t combine_matrix_seed(uint64_t r, uint64_t t) { return r == t ? kFallbackMatrixSeed : r ^ t; }

uint64_t mix_matrix_seed(const MatrixSeedInputs& in) {
  uint64_t state = kEntropyStart;
  for (size_t i = 0; i < in.draws.size(); ++i) {
    uint64_t x = in.draws[i];
    if (i % 2 == 1) x <<= 32;
    state = seed_mix(x ^ state);
  }
  const uint64_t device_high = static_cast<uint64_t>(static_cast<uint32_t>(in.device + 1)) << 32;
  const uint64_t r = seed_mix(in.wall_clock_ns) ^ seed_mix(device_high) ^
                     seed_mix(static_cast<uint64_t>(static_cast<int64_t>(in.index) + 1)) ^ state ^
                     seed_mix(static_cast<uint64_t>(in.process_id));
  const uint64_t t = seed_mix(static_cast<uint64_t>(static_cast<int64_t>(in.device_count) + 1) << 16);
  return combine_matrix_seed(r, t);
}

uint64_t draw_matrix_seed(int32_t device, int32_t index, int32_t device_count) {
  MatrixSeedInputs in;
  {
    std::random_device random("default");
    for (uint32_t& d : in.draws) d = static_cast<uint32_t>(random());
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  in.wall_clock_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
  in.device = device;
  in.index = index;
  in.device_count = device_count;
  in.process_id = static_cast<int64_t>(getpid());
  return mix_matrix_seed(in);
}

}  // namespace korvane
