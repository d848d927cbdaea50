#pragma once

// Compact ("nbits") share targets: exponent in bits 24..31, mantissa in bits
// 0..22 (bit 23 ignored), value = mantissa * 256^(exponent - 3). Difficulty 1 is
// the target 65535 * 2^208 (compact 1d00ffff).

#include "pool/mining_job.h"

#include <cstdint>
#include <string>

namespace korvane {

// Sets job.share_nbits := text, job.difficulty, and job.target := the expanded
// compact value times the job's scale factor (scale_share_target).
void apply_share_nbits(MiningJob& job, const std::string& text);

// Multiplies job.target by rows_pattern.size() * cols_pattern.size() * k.
void scale_share_target(MiningJob& job);

// The compact target of a share difficulty (computed in 80-bit extended precision).
uint32_t difficulty_to_compact(double difficulty);

// Exactly 8 lowercase hexadecimal digits.
std::string compact_hex(uint32_t compact);

}  // namespace korvane
