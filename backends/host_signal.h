#pragma once

// Records that the search kernels share with the host. All three are GPU-host
// formats: fields little-endian, layout fixed by the static_asserts below, so a
// kernel and the host agree byte for byte whatever compiler built either side.

#include <cstddef>
#include <cstdint>

namespace korvane {

// Largest number of cells one candidate can list in a report.
inline constexpr int kMaxCandidateCells = 256;

// The jackpot report of one search launch: 1280 bytes of pinned host memory that
// the kernel writes through unified addressing. The host clears it before each
// launch and reads it only after the stream has been synchronised. The
// kernel_private areas belong to the search kernels; the host never reads them.
struct HostSignalHeader {
  int32_t state;                       // 1 = a candidate at or below the target is reported
  uint8_t kernel_private0[36];
  uint32_t tile_row;                   // rows of A: tile_row * tile_height ...
  uint32_t tile_col;                   // rows of B: tile_col * tile_width ...
  uint8_t kernel_private1[4];
  int32_t candidate_thread;            // winning thread within its block
  uint8_t kernel_private2[8];
  uint16_t cell_count;                 // entries used in rows/cols, at most 256
  uint16_t rows[kMaxCandidateCells];   // row offset within the tile of cell i
  uint16_t cols[kMaxCandidateCells];   // column offset within the tile of cell i
  uint8_t kernel_private3[14];
  int32_t tile_height;                 // rows of A per tile
  int32_t tile_width;                  // rows of B per tile
  uint8_t kernel_private4[4];
  uint32_t transcript[16];             // the winning candidate's TileTranscript
  uint32_t kernel_hash[8];             // its keyed hash, eight output words
  uint8_t kernel_private5[68];
};

// Value of HostSignalHeader::state that reports a candidate; anything else means none.
inline constexpr int32_t kSignalStateFound = 1;

// Eight bytes of device memory beside the header, for the kernels' own use
// (publishing one report per launch). The host zeroes it and never reads it.
struct HostSignalSync {
  uint32_t word[2];
};

// One dump record per (block, thread, fold step) of the debug search: seven
// little-endian uint32.
struct TovinHeadlessJackpotDumpEntry {
  uint32_t block_x;          // grid x index as the kernel saw it (diagnostic)
  uint32_t block_y;          // grid y index (diagnostic)
  uint32_t k_tile;           // the kernel's k-slice counter at the fold (diagnostic)
  uint32_t transcript_idx;   // (ll / rank - 1) mod 16
  uint32_t xored_tile;       // XOR of the thread's cell accumulators after the step
  uint32_t transcript_word;  // new value of transcript word transcript_idx
  uint32_t ll;               // k position at the end of the step: (step + 1) * rank
};

inline constexpr std::size_t kSignalHeaderBytes = 1280;
inline constexpr std::size_t kSignalSyncBytes = 8;

static_assert(sizeof(HostSignalHeader) == kSignalHeaderBytes);
static_assert(offsetof(HostSignalHeader, state) == 0);
static_assert(offsetof(HostSignalHeader, tile_row) == 40);
static_assert(offsetof(HostSignalHeader, tile_col) == 44);
static_assert(offsetof(HostSignalHeader, candidate_thread) == 52);
static_assert(offsetof(HostSignalHeader, cell_count) == 64);
static_assert(offsetof(HostSignalHeader, rows) == 66);
static_assert(offsetof(HostSignalHeader, cols) == 578);
static_assert(offsetof(HostSignalHeader, tile_height) == 1104);
static_assert(offsetof(HostSignalHeader, tile_width) == 1108);
static_assert(offsetof(HostSignalHeader, transcript) == 1116);
static_assert(offsetof(HostSignalHeader, kernel_hash) == 1180);
static_assert(offsetof(HostSignalHeader, kernel_private5) + sizeof(HostSignalHeader::kernel_private5) ==
              kSignalHeaderBytes);

static_assert(sizeof(HostSignalSync) == kSignalSyncBytes);

static_assert(sizeof(TovinHeadlessJackpotDumpEntry) == 28);
static_assert(offsetof(TovinHeadlessJackpotDumpEntry, block_x) == 0);
static_assert(offsetof(TovinHeadlessJackpotDumpEntry, block_y) == 4);
static_assert(offsetof(TovinHeadlessJackpotDumpEntry, k_tile) == 8);
static_assert(offsetof(TovinHeadlessJackpotDumpEntry, transcript_idx) == 12);
static_assert(offsetof(TovinHeadlessJackpotDumpEntry, xored_tile) == 16);
static_assert(offsetof(TovinHeadlessJackpotDumpEntry, transcript_word) == 20);
static_assert(offsetof(TovinHeadlessJackpotDumpEntry, ll) == 24);

}  // namespace korvane
