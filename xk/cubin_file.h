#pragma once

// Reading a GPU image named by a diagnostic variable (TOVIN_XK_CUBIN,
// TOVIN_GEMM_CUBIN): the whole file into memory, or the reason it cannot be
// had. The file is opened without blocking (a pipe or a device never stalls
// the loader) and must be a regular file; its size comes from the open file,
// so nothing is allocated for what is not there.

#include <cuda.h>

#include <vector>

namespace korvane {

// Zero bytes kept after the file's own in `image`: a driver reading an image
// past a short file finds zeros, not memory beyond the buffer.
inline constexpr size_t kCubinFilePadding = 64;

// CUDA_SUCCESS with the file's bytes (then kCubinFilePadding zeros) in image;
// CUDA_ERROR_FILE_NOT_FOUND when it cannot be opened or is not a regular file
// (a directory, a pipe); CUDA_ERROR_INVALID_IMAGE when fewer bytes could be
// read than its size says.
CUresult read_cubin_file(const char* path, std::vector<char>& image);

}  // namespace korvane
