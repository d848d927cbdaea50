#pragma once

// One mining attempt computed on the CPU from the references alone (the fill
// rule, the CPU Merkle tree, BLAKE3 of the commitment, the noise rule and the
// transcript), to check what the GPU loops found.

#include "app/config.h"
#include "backends/host_signal.h"
#include "proof/hash32.h"

#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace korvane::testing {

struct CpuAttempt {
  std::vector<uint8_t> a, b;                // filled operands
  std::vector<uint8_t> a_noised, b_noised;  // with the sparse noise
  Hash32 root_a{}, root_b{}, a_noise_seed{}, b_noise_seed{};
};

// A filled from fill_seed, B from fill_seed + 1, committed under key, noised.
CpuAttempt cpu_attempt(const Config& shape, uint64_t fill_seed, const Hash32& key);
// The same with B filled from its own seed (a B kept from an earlier attempt).
CpuAttempt cpu_attempt(const Config& shape, uint64_t a_seed, uint64_t b_seed, const Hash32& key);

// The keyed transcript hash of the rows a proof of the report opens, from the
// CPU's noised operands.
Hash32 cpu_report_hash(const CpuAttempt& attempt, const HostSignalHeader& header, const Config& shape);

// The xk search of the attempt on the CPU: the first row and column of every
// 16 x 16 tile of the noised operands whose transcript, keyed by the attempt's
// a_noise_seed, hashes to at most target (eight words, least significant first).
std::set<std::pair<int32_t, int32_t>> cpu_xk_hits(const CpuAttempt& attempt, const Config& shape,
                                                  const std::array<uint32_t, 8>& target);

}  // namespace korvane::testing
