#include "backends/host_signal.h"
#include "backends/default_candidate_map.h"
#include "backends/jackpot_dump_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace korvane {
namespace {

// Writes value as `width` little-endian bytes at offset.
void put_le(std::vector<uint8_t>& bytes, size_t offset, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The header as the host reads it, built from the byte offsets of the wire format.
TEST(HostSignalLayout, HeaderFieldsSitAtTheirByteOffsets) {
  std::vector<uint8_t> raw(1280, 0xEE);  // kernel-private bytes stay 0xEE
  put_le(raw, 0, 4, 1);
  put_le(raw, 40, 4, 0x01020304);
  put_le(raw, 44, 4, 0xA0B0C0D0);
  put_le(raw, 52, 4, 255);
  put_le(raw, 64, 2, 128);
  for (int i = 0; i < 256; ++i) {
    put_le(raw, 66 + 2 * i, 2, 1000 + i);
    put_le(raw, 578 + 2 * i, 2, 3000 + i);
  }
  put_le(raw, 1104, 4, 128);
  put_le(raw, 1108, 4, 256);
  for (int i = 0; i < 16; ++i) put_le(raw, 1116 + 4 * i, 4, 0x11110000u + i);
  for (int i = 0; i < 8; ++i) put_le(raw, 1180 + 4 * i, 4, 0x22220000u + i);

  HostSignalHeader h;
  ASSERT_EQ(raw.size(), sizeof(h));
  std::memcpy(&h, raw.data(), sizeof(h));
  EXPECT_EQ(h.state, kSignalStateFound);
  EXPECT_EQ(h.tile_row, 0x01020304u);
  EXPECT_EQ(h.tile_col, 0xA0B0C0D0u);
  EXPECT_EQ(h.candidate_thread, 255);
  EXPECT_EQ(h.cell_count, 128);
  EXPECT_EQ(h.rows[0], 1000);
  EXPECT_EQ(h.rows[255], 1255);
  EXPECT_EQ(h.cols[0], 3000);
  EXPECT_EQ(h.cols[255], 3255);
  EXPECT_EQ(h.tile_height, 128);
  EXPECT_EQ(h.tile_width, 256);
  EXPECT_EQ(h.transcript[0], 0x11110000u);
  EXPECT_EQ(h.transcript[15], 0x1111000Fu);
  EXPECT_EQ(h.kernel_hash[0], 0x22220000u);
  EXPECT_EQ(h.kernel_hash[7], 0x22220007u);

  // The kernel-private areas and the host-read fields tile the 1280 bytes exactly.
  const size_t kernel_bytes = sizeof(h.kernel_private0) + sizeof(h.kernel_private1) + sizeof(h.kernel_private2) +
                              sizeof(h.kernel_private3) + sizeof(h.kernel_private4) + sizeof(h.kernel_private5);
  const size_t host_bytes = 4 + 4 + 4 + 4 + 2 + 512 + 512 + 4 + 4 + 64 + 32;
  EXPECT_EQ(kernel_bytes + host_bytes, 1280u);
  for (uint8_t byte : h.kernel_private0) EXPECT_EQ(byte, 0xEE);
  for (uint8_t byte : h.kernel_private5) EXPECT_EQ(byte, 0xEE);
}

TEST(HostSignalLayout, DumpEntryIsSevenLittleEndianWords) {
  TovinHeadlessJackpotDumpEntry e{1, 2, 3, 4, 5, 6, 0x0A0B0C0D};
  std::array<uint8_t, 28> raw{};
  std::memcpy(raw.data(), &e, sizeof(e));
  for (int word = 0; word < 6; ++word) {
    EXPECT_EQ(raw[4 * word], word + 1);
    EXPECT_EQ(raw[4 * word + 1], 0);
  }
  EXPECT_EQ(raw[24], 0x0D);
  EXPECT_EQ(raw[27], 0x0A);
  EXPECT_EQ(sizeof(HostSignalSync), kSignalSyncBytes);
}

// The dump arrays as the debug search fills them: every (block, thread, fold
// step) of a grid owns exactly one entry, every cell of an entry one value, with
// no gap and no overlap, and a block of the default 128 x 128 tile has the
// search's threads.
TEST(HostSignalLayout, DumpIndexingCoversTheArraysOnce) {
  EXPECT_EQ(dump_threads_per_block(kDefaultTileColumns, kDefaultTileRows, kDefaultCandidateCells),
            kDefaultTileThreads);
  const int32_t m = 384, n = 256, tile = 128, steps = 3, cells = kDefaultCandidateCells;
  const int64_t threads = dump_threads_per_block(tile, tile, cells);
  const int64_t entries = (m / tile) * (n / tile) * threads * steps;
  std::vector<int> entry_hits(entries), value_hits(entries * cells);
  for (uint32_t row = 0; row < m / tile; ++row) {
    for (uint32_t col = 0; col < n / tile; ++col) {
      const int64_t block = dump_block_number(row, col, m, tile);
      for (int64_t t = 0; t < threads; ++t) {
        for (int32_t step = 0; step < steps; ++step) {
          const int64_t entry = dump_entry_number(block, threads, t, steps, step);
          ASSERT_GE(entry, 0);
          ASSERT_LT(entry, entries);
          ++entry_hits[entry];
          for (int32_t cell = 0; cell < cells; ++cell) ++value_hits[dump_value_index(entry, cells, cell)];
        }
      }
    }
  }
  EXPECT_EQ(std::count(entry_hits.begin(), entry_hits.end(), 1), entries);
  EXPECT_EQ(std::count(value_hits.begin(), value_hits.end(), 1), entries * cells);
}

}  // namespace
}  // namespace korvane
