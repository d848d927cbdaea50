#pragma once

// Fixed operands and keys of the offline proof tools.

#include <cstdint>
#include <memory>

#include "proof/hash32.h"

namespace korvane {

// Byte i (over the whole matrix) of A is (i mod 127) - 63 and of B is
// (3i mod 127) - 63, as signed bytes: every value lies in -63 .. 63.
void fill_test_operand_a(uint8_t* bytes, uint64_t length);
void fill_test_operand_b(uint8_t* bytes, uint64_t length);

// The self-test key is the bytes 0x00 .. 0x1f; the benchmark key 0x20 .. 0x3f.
Hash32 proof_self_test_key();
Hash32 proof_bench_key();

}  // namespace korvane
