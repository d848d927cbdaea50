#include "proof/tile_transcript.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "proof/transcript.h"

extern "C" {
#include "blake3_impl.h"
}

namespace korvane {

Hash32 transcript_hash(const TranscriptBytes& transcript, const Hash32& key) {
  uint32_t cv[8];
  blake3::load_words_le(key.data(), cv, 8);
  const auto& p = blake3::COMPRESS_PARAMS_SINGLE_BLOCK_KEYED;
  blake3_compress_in_place(cv, transcript.data(), static_cast<uint8_t>(p.block_len), p.counter,
                           static_cast<uint8_t>(p.flags));
  Hash32 hash{};
  blake3::store_words_le(cv, hash.data(), 8);
  return hash;
}

bool hash_meets_target(const Hash32& hash, const Hash32& target) {
  uint32_t h[8];
  uint32_t t[8];
  blake3::load_words_le(hash.data(), h, 8);
  blake3::load_words_le(target.data(), t, 8);
  return meets_target(h, t);
}

Hash32 compute_tile_transcript(std::span<const uint8_t> a_rows, std::span<const uint8_t> b_rows,
                               const OpeningIndices& indices, const Hash32& key, uint32_t k, uint32_t rank,
                               TranscriptBytes* transcript_out) {
  if (rank == 0) throw std::runtime_error("compute_tile_transcript: rank must be at least 1");
  const uint64_t row_count = indices.rows.size();
  const uint64_t col_count = indices.cols.size();
  if (a_rows.size() < row_count * k || b_rows.size() < col_count * k) {
    throw std::runtime_error("compute_tile_transcript: tile of " + std::to_string(row_count) + "x" +
                             std::to_string(col_count) + " rows of k=" + std::to_string(k) + " needs " +
                             std::to_string(row_count * k) + "+" + std::to_string(col_count * k) +
                             " bytes, got " + std::to_string(a_rows.size()) + "+" + std::to_string(b_rows.size()));
  }

  // (R, C) accumulators, wrapping int32 arithmetic done in uint32.
  std::vector<uint32_t> acc(row_count * col_count, 0);
  TileTranscript transcript{};
  for (uint32_t s = 1; s <= k; ++s) {
    const uint64_t i = s - 1;
    for (uint64_t j = 0; j < row_count; ++j) {
      const int32_t a = static_cast<int8_t>(a_rows[j * k + i]);
      for (uint64_t c = 0; c < col_count; ++c) {
        const int32_t b = static_cast<int8_t>(b_rows[c * k + i]);
        acc[j * col_count + c] += static_cast<uint32_t>(a * b);
      }
    }
    if (s % rank == 0) {
      uint32_t x = 0;
      for (uint32_t v : acc) x ^= v;
      fold_transcript(transcript.words, s / rank, x);
    }
  }

  TranscriptBytes bytes{};
  blake3::store_words_le(transcript.words, bytes.data(), kTranscriptWords);
  if (transcript_out != nullptr) *transcript_out = bytes;
  return transcript_hash(bytes, key);
}

}  // namespace korvane
