#pragma once

// The GPU solver of the pool's BLAKE3 challenge (predicate: challenge_predicate.h).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace korvane {

// Nonces tried per launch: 32768 blocks of 256 threads, one nonce each.
inline constexpr uint64_t kChallengeNoncesPerLaunch = uint64_t{1} << 23;

// Searches nonces upward from 0, 2^23 per launch, on the calling thread's
// current device and the legacy default stream, and returns one that meets the
// challenge; blocks until then, until a launch ends past the deadline, or
// until a launch ends with `stopped` (when given) returning true.
// Throws std::runtime_error:
//   "BLAKE3 challenge difficulty exceeds 256 bits" (before touching the device;
//     a negative pool difficulty passed on as uint32 lands here too),
//   kChallengeDeadlineText when the deadline passed without a nonce,
//   kChallengeStoppedText when `stopped` asked the search to end,
//   "BLAKE3 challenge nonce space exhausted",
//   "<step label>: <CUDA error string>" for a failed CUDA step.
// Its three device buffers are freed on every path, each exactly once.
inline constexpr const char kChallengeDeadlineText[] = "BLAKE3 challenge not solved before its deadline";
inline constexpr const char kChallengeStoppedText[] = "BLAKE3 challenge search stopped: the run is stopping";
uint64_t solve_blake3_challenge(
    const std::array<uint8_t, 32>& seed, uint32_t difficulty_bits,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    const std::function<bool()>& stopped = {});

}  // namespace korvane
