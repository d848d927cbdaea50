// One xk GPU image: its kernels 0, 1 and 3 as extern "C" functions named
// XK_STEM followed by the number (xk_kernel_params.h gives their parameters).
// Included once per stem by blockproc.cu and procstage.cu. The build compiles
// those with nvcc -cubin for each image's architecture and embeds the cubins
// (xk/CMakeLists.txt); the CPU tree compiles them for the CPU device and
// registers the kernels under the image names (register_xk_image_kernels), so
// module loading and driver launches go through the same host code.
//
// Kernels 2, 4, 5 and 6 of an image are never launched and do not exist.

#if !defined(XK_STEM) || !defined(XK_REGISTER_FUNCTION)
#error "define XK_STEM and XK_REGISTER_FUNCTION before including xk_image.cuh"
#endif

#include <cstdint>

#include "app/launch.h"
#include "xk/xk_plane_kernel.cuh"
#include "xk/xk_search_kernel.cuh"
#include "xk/xk_seed_kernel.cuh"

#define XK_CAT2(a, b) a##b
#define XK_CAT(a, b) XK_CAT2(a, b)

extern "C" __global__ void XK_CAT(XK_STEM, 0)(uint8_t* lane_scratch, const uint8_t* input, const uint8_t* lane_states,
                                              uint64_t nonce_step, uint64_t lanes, uint64_t nonce_base,
                                              const uint8_t* b_seeds, uint8_t* a_seeds, uint8_t* tails) {
  korvane::xk_kernels::seed_lanes(lane_scratch, input, lane_states, nonce_step, lanes, nonce_base, b_seeds, a_seeds,
                                  tails);
}

extern "C" __global__ void XK_CAT(XK_STEM, 1)(const uint8_t* a_seeds, const uint8_t* tails, uint64_t tail_bytes,
                                              uint32_t lanes, uint32_t rows, const int32_t* /*row_table*/,
                                              uint64_t /*plane_rows*/, int8_t* planes, uint64_t plane_bytes) {
  korvane::xk_kernels::write_plane_rows(a_seeds, tails, tail_bytes, lanes, rows, planes, plane_bytes);
}

extern "C" __global__ void __launch_bounds__(korvane::xk_kernels::kSearchThreads, 1)
    XK_CAT(XK_STEM, 3)(const int8_t* planes, const int8_t* b, const int32_t* /*row_table*/, uint64_t row_units,
                       const int32_t* /*col_table*/, uint64_t col_units, const uint8_t* seeds, uint64_t seed_count,
                       const uint32_t* target, uint32_t* hit_count, uint32_t* hit_lanes, uint32_t* hit_codes) {
  korvane::xk_kernels::search_block(planes, b, row_units, col_units, seeds, seed_count, target, hit_count, hit_lanes,
                                    hit_codes);
}

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/kernel_launch.h"

namespace korvane {

// Registers this stem's kernels as module `image` (the image's name).
void XK_REGISTER_FUNCTION(const char* image) {
  sim::register_kernel(image, XK_STEM_TEXT "0", &XK_CAT(XK_STEM, 0));
  sim::register_kernel(image, XK_STEM_TEXT "1", &XK_CAT(XK_STEM, 1));
  sim::register_kernel(image, XK_STEM_TEXT "3", &XK_CAT(XK_STEM, 3));
}

}  // namespace korvane
#endif
