#pragma once

// The operand seed of one mining run. Two devices (or two runs of one device)
// must never fill the same operands, so the seed mixes operating-system entropy
// with the wall clock, the process and the device's place in the run. All
// arithmetic is unsigned 64-bit and wraps.

#include <array>
#include <cstdint>

namespace korvane {

// Stands in for a seed whose mixed halves cancel out (r == t); never zero.
inline constexpr uint64_t kFallbackMatrixSeed = 0x7b89b3e4954ab388ull;

// The SplitMix64 output function.
uint64_t seed_mix(uint64_t x);

// What the seed is made of. draws: four 32-bit values of the random device, in
// draw order; wall_clock_ns: seconds * 1e9 + nanoseconds of the real-time clock.
struct MatrixSeedInputs {
  std::array<uint32_t, 4> draws{};
  uint64_t wall_clock_ns = 0;
  int32_t device = 0;
  int32_t index = 0;
  int32_t device_count = 1;
  int64_t process_id = 0;
};

// Pure: the entropy state (draws 0 and 2 in the low half, 1 and 3 in the high
// half, each folded into the state through seed_mix), mixed with the clock,
// device, index and process, then with the device count.
uint64_t mix_matrix_seed(const MatrixSeedInputs& inputs);

// The last step: r XOR t, or kFallbackMatrixSeed when they are equal.
uint64_t combine_matrix_seed(uint64_t r, uint64_t t);

// A fresh seed for this run: four draws of std::random_device, the real-time
// clock and getpid().
uint64_t draw_matrix_seed(int32_t device, int32_t index, int32_t device_count);

}  // namespace korvane
