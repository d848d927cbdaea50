#include "xk/xk_images.h"

#if defined(KORVANE_CPU_DEVICE)
#include <mutex>

#include "korvane_sim/kernel_launch.h"
#endif

namespace korvane {
namespace {

constexpr const char* kNames[kXkImageCount] = {"xk_sm120",      "xk_sm86",       "xk_sm89_large",
                                              "xk_sm89_medium", "xk_sm89_small", "xk_sm89_smallest"};

}  // namespace

const char* xk_image_name(XkImage image) { return kNames[static_cast<int>(image)]; }

std::optional<XkImage> xk_image_for(int major, int minor, int64_t rows) {
  if (major == 12) return XkImage::kSm120;
  if (major != 8) return std::nullopt;
  if (minor == 6 || minor == 7) return XkImage::kSm86;
  if (minor != 9) return std::nullopt;
  if (rows >= 15104) return XkImage::kSm89Large;
  if (rows >= 10240) return XkImage::kSm89Medium;
  if (rows >= 7680) return XkImage::kSm89Small;
  return XkImage::kSm89Smallest;
}

#if defined(KORVANE_CPU_DEVICE)

// The image kernels compiled for the CPU device (images/blockproc.cu, procstage.cu).
void register_xk_blockproc_kernels(const char* image);
void register_xk_procstage_kernels(const char* image);

const void* xk_embedded_image(XkImage image) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    for (int i = 0; i < kXkImageCount; ++i) {
      if (static_cast<XkImage>(i) == XkImage::kSm86) {
        register_xk_procstage_kernels(kNames[i]);
      } else {
        register_xk_blockproc_kernels(kNames[i]);
      }
    }
  });
  return sim::module_image(xk_image_name(image));
}

#else

}  // namespace korvane

// The cubins, embedded by images/xk_images.S.
extern "C" const unsigned char korvane_xk_image_sm120[];
extern "C" const unsigned char korvane_xk_image_sm86[];
extern "C" const unsigned char korvane_xk_image_sm89[];

namespace korvane {

const void* xk_embedded_image(XkImage image) {
  switch (image) {
    case XkImage::kSm120: return korvane_xk_image_sm120;
    case XkImage::kSm86: return korvane_xk_image_sm86;
    default: return korvane_xk_image_sm89;
  }
}

#endif

}  // namespace korvane
