#pragma once

// The six xk GPU images kept in the program, and which one a device loads.
// Every image holds kernels 0, 1 and 3 named stem + number: "blockproc" in
// the compute capability 12 image and the four 8.9 images, "procstage" in the
// 8.6 image. The four 8.9 images are one size class each of kWrM (from the
// largest down); they share one build, since the search needs no code
// specialised by size.

#include <cstdint>
#include <optional>

namespace korvane {

enum class XkImage : int {
  kSm120 = 0,    // sm_120, any 12.x
  kSm86,         // sm_86, 8.6 and 8.7
  kSm89Large,    // sm_89, kWrM >= 15104
  kSm89Medium,   // sm_89, kWrM 10240 .. 15103
  kSm89Small,    // sm_89, kWrM 7680 .. 10239
  kSm89Smallest  // sm_89, kWrM <= 7679
};
inline constexpr int kXkImageCount = 6;

// "xk_sm120", "xk_sm86", "xk_sm89_large", ...: the image's name (in the CPU
// tree also the module its kernels are registered under).
const char* xk_image_name(XkImage image);

// The image of a device of compute capability major.minor mining kWrM rows:
// architecture first, then on 8.9 the size class. None for other devices.
std::optional<XkImage> xk_image_for(int major, int minor, int64_t rows);

// The image's bytes as cuModuleLoadData takes them: the embedded cubin, or in
// the CPU tree the CPU device's image of the same kernels.
const void* xk_embedded_image(XkImage image);

}  // namespace korvane
