/*
 * Accepts or rejects the ELF header of a cubin passed to cuModuleLoadData. The header must be
 * 64-bit, little-endian and for machine EM_CUDA. The SM number is then read from e_flags, and
 * runs_on decides whether the device's compute capability can run that architecture.
 */
#include "cubin_header.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "kernels.h"

namespace korvane::sim {

CUresult check_cubin_header(const unsigned char* header, int major, int minor) {
  constexpr std::uint16_t kEmCuda = 190;
  std::uint16_t machine = 0;
  std::uint32_t flags = 0;
  std::memcpy(&machine, header + 18, sizeof machine);
  std::memcpy(&flags, header + 48, sizeof flags);
  if (header[4] != 2 || header[5] != 1 || machine != kEmCuda) return CUDA_ERROR_INVALID_IMAGE;
  const bool abi_v2 = header[8] >= 8;
  // Example: with ABI version 8 and flags 0x5a08, bits 8-15 give 0x5a = 90, and bit 0x8 makes the
  // arch "90a".
  const unsigned sm = abi_v2 ? (flags >> 8) & 0xffu : flags & 0xffu;
  if (sm < 10) return CUDA_ERROR_INVALID_IMAGE;
  const std::string arch = std::to_string(sm) + (abi_v2 && (flags & 0x8u) != 0 ? "a" : "");
  return runs_on(arch.c_str(), major, minor) ? CUDA_SUCCESS : CUDA_ERROR_NO_BINARY_FOR_GPU;
}

}  // namespace korvane::sim
