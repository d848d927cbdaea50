#include "backends/datacenter_blackwell.h"

#include <cstdio>
#include <cstdlib>

namespace korvane {

void datacenter_blackwell_unavailable(const char* name) {
  std::fprintf(stderr, "%s: datacenter Blackwell (B200/B300) backend was not built into this binary\n", name);
  std::abort();
}

// Both search entries of one model: every argument ignored.
#define KV_DATACENTER_SEARCH_ENTRIES(model)                                                                            \
  int tovin_blackwell_##model##_headless_mine_raw(const int8_t*, const int8_t*, int, int, int, HostSignalHeader*,      \
                                                  HostSignalSync*, const uint32_t*, const uint32_t*, int, uint32_t*,   \
                                                  cudaStream_t) {                                                      \
    datacenter_blackwell_unavailable("tovin_blackwell_" #model "_headless_mine_raw");                                  \
  }                                                                                                                    \
  int tovin_blackwell_##model##_sparse_headless_mine_raw(                                                              \
      const int8_t*, const int8_t*, const int8_t*, const int8_t*, const int8_t*, const int8_t*, int8_t*, int8_t*,      \
      int16_t*, int16_t*, int16_t*, int16_t*, int, int, int, int, HostSignalHeader*, HostSignalSync*, const uint32_t*, \
      const uint32_t*, uint32_t*, cudaStream_t) {                                                                      \
    datacenter_blackwell_unavailable("tovin_blackwell_" #model "_sparse_headless_mine_raw");                           \
  }

KV_DATACENTER_SEARCH_ENTRIES(b200)
KV_DATACENTER_SEARCH_ENTRIES(b300)

#undef KV_DATACENTER_SEARCH_ENTRIES

}  // namespace korvane
