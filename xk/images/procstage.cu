// The "procstage" kernels: the compute capability 8.6 image (8.6 and 8.7).
#define XK_STEM procstage
#define XK_STEM_TEXT "procstage"
#define XK_REGISTER_FUNCTION register_xk_procstage_kernels
#include "xk/images/xk_image.cuh"
