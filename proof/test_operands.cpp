#include "proof/test_operands.h"

namespace korvane {
namespace {

// Byte i is ((step * i) mod 127) - 63, walking the residue instead of multiplying.
void fill_residues(uint8_t* bytes, uint64_t length, uint32_t step) {
  uint32_t residue = 0;
  for (uint64_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<int32_t>(residue) - 63);
    residue += step;
    if (residue >= 127) residue -= 127;
  }
}

Hash32 counting_key(uint8_t first) {
  Hash32 key{};
  for (uint32_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

}  // namespace

void fill_test_operand_a(uint8_t* bytes, uint64_t length) { fill_residues(bytes, length, 1); }
void fill_test_operand_b(uint8_t* bytes, uint64_t length) { fill_residues(bytes, length, 3); }

Hash32 proof_self_test_key() { return counting_key(0x00); }
Hash32 proof_bench_key() { return counting_key(0x20); }

}  // namespace korvane
