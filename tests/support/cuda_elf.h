#pragma once

// The 64-byte ELF header of a cubin, as CUDA 13's ptxas writes it (ELF ABI
// version 8): 64-bit, little-endian, machine EM_CUDA, the SM in e_flags bits
// 8-15 and 0x8 for an architecture-specific (sm_XXXa) image. A driver reads
// only this header to decide whether the image is for the device.

#include <cstdint>
#include <cstring>
#include <vector>

namespace korvane::test {

inline std::vector<uint8_t> cuda_elf_header(unsigned sm, bool arch_specific = false, uint16_t machine = 190) {
  std::vector<uint8_t> h(64, 0);
  const uint8_t ident[9] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0x33, 8};
  std::memcpy(h.data(), ident, sizeof ident);
  const uint16_t type = 2;  // ET_EXEC
  std::memcpy(&h[16], &type, 2);
  std::memcpy(&h[18], &machine, 2);
  const uint32_t flags = (sm << 8) | (arch_specific ? 0x8u : 0u);
  std::memcpy(&h[48], &flags, 4);
  return h;
}

}  // namespace korvane::test
