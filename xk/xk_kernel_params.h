#pragma once

// Parameter lists of the three kernels of the xk images that the host
// launches, in the images' own order. Each struct is also the packed
// parameter buffer of a packed launch (every value at its natural alignment,
// as the driver lays parameters out), and its slot table is what the build
// checks each image's .nv.info parameter offsets against.
//
// The kernels: kernel 0 continues each lane's hasher record with the lane's
// 16-byte tail (the root of A) and derives the lane's a_noise_seed; kernel 1
// writes each lane's noised A plane in the search layout (xk_layout.h);
// kernel 3 searches every lane's plane against B' and appends its hits.

#include <cstddef>
#include <cstdint>

namespace korvane {

// Kernel 0, grid 1 x 1 x 1: every lane < lanes.
struct SeedKernelParams {
  uint8_t* lane_scratch;       // lanes x 1912: each lane's continued record (the kernel's own)
  const uint8_t* input;        // 32 bytes; bytes 0..7 end every tail (zero in mining)
  const uint8_t* lane_states;  // lanes x 1912: the records of the job's zero prefix
  uint64_t nonce_step;         // lane l tries nonce base + l * step
  uint64_t lanes;
  uint64_t nonce_base;
  const uint8_t* b_seeds;      // lanes x 32: the job's b_noise_seed per lane
  uint8_t* a_seeds;            // lanes x 32 out: each lane's a_noise_seed
  uint8_t* tails;              // lanes x 16 out: each lane's last 16 bytes of A
};

// Kernel 1, grid (rows / 128) x lanes: block (x, y) writes rows 128x .. of lane y.
struct PlaneKernelParams {
  const uint8_t* a_seeds;   // lanes x 32
  const uint8_t* tails;     // lanes x 16
  uint64_t tail_bytes;      // bytes of the tail that end A (16)
  uint32_t lanes;
  uint32_t rows;            // rows of A
  const int32_t* row_table; // identity table; not read
  uint64_t plane_rows;      // rows of A again, 64-bit; not read
  int8_t* planes;           // lanes x plane_bytes out
  uint64_t plane_bytes;     // rows x 4096
};

// Kernel 3, grid (rows / 128) x (columns / 256) x lanes.
struct SearchKernelParams {
  const int8_t* planes;      // lanes planes of rows x 4096 in the search layout
  const int8_t* b;           // B', columns x 4096 in the search layout
  const int32_t* row_table;  // identity table; not read
  uint64_t row_units;        // rows / 16
  const int32_t* col_table;  // identity table; not read
  uint64_t col_units;        // columns / 16, also the codes' row stride
  const uint8_t* seeds;      // seed_count x 32: the key of each lane's transcript hash
  uint64_t seed_count;
  const uint32_t* target;    // eight words, least significant first
  uint32_t* hit_count;       // may pass kXkHitCapacity
  uint32_t* hit_lanes;       // kXkHitCapacity entries
  uint32_t* hit_codes;       // kXkHitCapacity entries: (row / 16) * col_units + column / 16
};

inline constexpr uint32_t kXkHitCapacity = 4096;

static_assert(sizeof(SeedKernelParams) == 72);
static_assert(sizeof(PlaneKernelParams) == 64);
static_assert(sizeof(SearchKernelParams) == 96);
static_assert(offsetof(PlaneKernelParams, lanes) == 24 && offsetof(PlaneKernelParams, rows) == 28,
              "the two 32-bit values share one 8-byte word, lanes in the low half");

// Offset and size of one parameter.
struct XkParamSlot {
  uint32_t offset;
  uint32_t size;
};

#define KV_XK_SLOT(Params, member) XkParamSlot{offsetof(Params, member), sizeof(Params::member)}

inline constexpr XkParamSlot kSeedKernelSlots[] = {
    KV_XK_SLOT(SeedKernelParams, lane_scratch), KV_XK_SLOT(SeedKernelParams, input),
    KV_XK_SLOT(SeedKernelParams, lane_states),  KV_XK_SLOT(SeedKernelParams, nonce_step),
    KV_XK_SLOT(SeedKernelParams, lanes),        KV_XK_SLOT(SeedKernelParams, nonce_base),
    KV_XK_SLOT(SeedKernelParams, b_seeds),      KV_XK_SLOT(SeedKernelParams, a_seeds),
    KV_XK_SLOT(SeedKernelParams, tails),
};
inline constexpr XkParamSlot kPlaneKernelSlots[] = {
    KV_XK_SLOT(PlaneKernelParams, a_seeds),   KV_XK_SLOT(PlaneKernelParams, tails),
    KV_XK_SLOT(PlaneKernelParams, tail_bytes), KV_XK_SLOT(PlaneKernelParams, lanes),
    KV_XK_SLOT(PlaneKernelParams, rows),      KV_XK_SLOT(PlaneKernelParams, row_table),
    KV_XK_SLOT(PlaneKernelParams, plane_rows), KV_XK_SLOT(PlaneKernelParams, planes),
    KV_XK_SLOT(PlaneKernelParams, plane_bytes),
};
inline constexpr XkParamSlot kSearchKernelSlots[] = {
    KV_XK_SLOT(SearchKernelParams, planes),     KV_XK_SLOT(SearchKernelParams, b),
    KV_XK_SLOT(SearchKernelParams, row_table),  KV_XK_SLOT(SearchKernelParams, row_units),
    KV_XK_SLOT(SearchKernelParams, col_table),  KV_XK_SLOT(SearchKernelParams, col_units),
    KV_XK_SLOT(SearchKernelParams, seeds),      KV_XK_SLOT(SearchKernelParams, seed_count),
    KV_XK_SLOT(SearchKernelParams, target),     KV_XK_SLOT(SearchKernelParams, hit_count),
    KV_XK_SLOT(SearchKernelParams, hit_lanes),  KV_XK_SLOT(SearchKernelParams, hit_codes),
};

#undef KV_XK_SLOT

}  // namespace korvane
