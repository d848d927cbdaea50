// The "blockproc" kernels: the compute capability 12 image and the four 8.9 images.
#define XK_STEM blockproc
#define XK_STEM_TEXT "blockproc"
#define XK_REGISTER_FUNCTION register_xk_blockproc_kernels
#include "xk/images/xk_image.cuh"
