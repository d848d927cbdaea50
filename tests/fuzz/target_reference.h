#pragma once

// Share targets recomputed from the byte-wise 256-bit reference, for the fuzz
// targets that check the client's word-wise arithmetic.

#include "pool/mining_job.h"
#include "u256_reference.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::fuzz {

// The scale factor of a job: pattern sizes times k, as the client computes it.
int64_t target_factor(const MiningJob& shape);

// The share target of a compact text (read as std::stoul reads base 16, low 32
// bits) for a job of this shape; nothing where the client must refuse it. A
// target wider than 256 bits, before or after the scaling, is 2^256 - 1.
std::optional<std::array<uint32_t, 8>> reference_target(const std::string& text, const MiningJob& shape);

// 2^256 - 1: the target of every value wider than 256 bits.
std::array<uint32_t, 8> saturated_target();
// value times factor (1 to 2^32 - 1), saturated beyond 256 bits.
std::array<uint32_t, 8> scaled_target(const U256& value, int64_t factor);

// The difficulty a compact value stands for, in extended precision.
long double compact_difficulty(uint32_t compact);

// The compact value of a text as std::stoul reads it, or nothing.
std::optional<uint32_t> compact_of(const std::string& text);

// Whether a job's difficulty is the one its compact text stands for: to
// within 2^-50 where a double holds it, else (a compact value so wide that its
// target saturates) the double's underflow, 0 or a subnormal.
bool difficulty_of_text(double difficulty, const std::string& text);

}  // namespace korvane::fuzz
