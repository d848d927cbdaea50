#pragma once
// What cuModuleLoadData reads of a cubin before taking it: its ELF header.

#include "cuda.h"

namespace korvane::sim {

// The 64-byte ELF header of a cubin (the program's loaders pad every image
// with at least that many zeros): CUDA_SUCCESS when it is 64-bit
// little-endian, machine EM_CUDA (190), and built for an SM a major.minor
// device runs (runs_on: the same major at an equal or lower minor, exactly
// it for sm_XXXa); CUDA_ERROR_INVALID_IMAGE for another ELF, and
// CUDA_ERROR_NO_BINARY_FOR_GPU for another architecture. The SM sits in
// e_flags bits 0-7 up to ELF ABI version 7 and in bits 8-15, with 0x8 marking
// sm_XXXa, from version 8 on.
CUresult check_cubin_header(const unsigned char* header, int major, int minor);

}  // namespace korvane::sim
