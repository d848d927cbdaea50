#pragma once

// Compact ("nbits") share targets: exponent in bits 24..31, mantissa in bits
// 0..22 (bit 23 ignored), value = mantissa * 256^(exponent - 3). Difficulty 1 is
// the target 65535 * 2^208 (compact 1d00ffff).

#include "pool/mining_job.h"

#include <cstdint>
#include <string>

namespace korvane {

// Sets job.share_nbits := text, job.difficulty, and job.target := the expanded
// compact value times the job's scale factor (scale_share_target). A target
// wider than 256 bits, before or after the scaling, saturates as there.
void apply_share_nbits(MiningJob& job, const std::string& text);

// Multiplies job.target by rows_pattern.size() * cols_pattern.size() * k
// (std::runtime_error "unsupported mining difficulty factor" outside 1 to
// 2^32 - 1). A product wider than 256 bits saturates at 2^256 - 1, which every
// hash meets, with one WARN "pool" line "share_target_saturated
// share_nbits=<text or -> scale=<factor> target=2^256-1".
void scale_share_target(MiningJob& job);

// The compact target of a share difficulty (computed in 80-bit extended precision).
uint32_t difficulty_to_compact(double difficulty);

// Exactly 8 lowercase hexadecimal digits.
std::string compact_hex(uint32_t compact);

}  // namespace korvane
