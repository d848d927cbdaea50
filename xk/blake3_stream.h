#pragma once

// Streaming BLAKE3 (hash and keyed_hash, 32-byte output) over one explicit
// state, and that state's 1912-byte lane record. The host hasher
// (host_blake3_hasher.h) and the xk seed kernel (kernel 0) run this one
// algorithm: the host absorbs the zero prefix of A once per job, exports the
// state as a lane record, and every GPU lane continues its copy with its own
// 16-byte tail and finalises it.
//
// State rules:
// - a full 64-byte block is compressed only when more input arrives, and a
//   chunk that has received 1024 bytes stays open until more input arrives, so
//   after any non-empty input the open chunk holds 1 to 1024 bytes and the
//   block buffer 1 to 64;
// - a closed chunk's chaining value is merged at once: after n closed chunks
//   the stack holds one entry per set bit of n, largest subtree at the bottom.
//
// Lane record (all fields little-endian; byte for byte the BLAKE3 C library's
// blake3_hasher on a 64-bit little-endian machine):
//   0    32  key words                 32  32  chunk chaining value
//   64    8  chunk counter             72  64  block buffer (buf_len bytes, rest zero)
//   136   1  buf_len                   137  1  blocks compressed
//   138   1  flags                     139  5  zero
//   144   1  stack length              145 1760 55 stack slots of 32 bytes, bottom first
//   1905  7  zero

#include <cstdint>

#include "app/host_device.h"
#include "csrc/tensor_hash/blake3_core.h"

namespace korvane::xk_blake3 {

constexpr uint32_t kRecordBytes = 1912;
constexpr uint32_t kStackSlots = 55;  // the library's BLAKE3_MAX_DEPTH + 1

// Byte offsets of the lane record.
constexpr uint32_t kRecordKey = 0;
constexpr uint32_t kRecordChunkCv = 32;
constexpr uint32_t kRecordCounter = 64;
constexpr uint32_t kRecordBuffer = 72;
constexpr uint32_t kRecordBufferLength = 136;
constexpr uint32_t kRecordBlocks = 137;
constexpr uint32_t kRecordFlags = 138;
constexpr uint32_t kRecordStackLength = 144;
constexpr uint32_t kRecordStack = 145;
static_assert(kRecordStack + kStackSlots * 32 + 7 == kRecordBytes);

struct StreamState {
  uint32_t key[8];          // key words (keyed) or the IV (plain hashing)
  uint32_t flags;           // KEYED_HASH or 0; part of every compression's flags
  uint32_t cv[8];           // chaining value of the open chunk
  uint64_t counter;         // index of the open chunk
  uint8_t buffer[64];       // bytes of the open chunk not yet compressed; zero past buffer_length
  int32_t buffer_length;    // 0 .. 64
  int32_t blocks;           // blocks of the open chunk already compressed, 0 .. 15
  uint32_t chunk_flags;     // copy of flags taken when the chunk started
  uint32_t stack_length;    // entries in stack
  uint32_t stack[kStackSlots][8];
};

KV_HD void stream_start_chunk(StreamState& s) {
  for (int i = 0; i < 8; ++i) s.cv[i] = s.key[i];
  for (int i = 0; i < 64; ++i) s.buffer[i] = 0;
  s.buffer_length = 0;
  s.blocks = 0;
  s.chunk_flags = s.flags;
}

// key: eight key words, or null for plain hashing (the IV, flags 0).
KV_HD void stream_init(StreamState& s, const uint32_t* key) {
  if (key != nullptr) {
    for (int i = 0; i < 8; ++i) s.key[i] = key[i];
    s.flags = blake3::KEYED_HASH;
  } else {
    blake3::load_iv(s.key);
    s.flags = 0;
  }
  s.counter = 0;
  s.stack_length = 0;
  stream_start_chunk(s);
  for (uint32_t e = 0; e < kStackSlots; ++e) {
    for (int i = 0; i < 8; ++i) s.stack[e][i] = 0;
  }
}

KV_HD uint32_t stream_start_flag(const StreamState& s) { return s.blocks == 0 ? blake3::CHUNK_START : 0u; }

// Compression of the buffered block with extra flags, first eight output words.
KV_HD void stream_compress_buffer(const StreamState& s, uint32_t extra_flags, uint32_t out[8]) {
  uint32_t block[16];
  blake3::load_words_le(s.buffer, block, 16);
  blake3::compress_cv(s.cv, block, static_cast<uint32_t>(s.buffer_length), s.counter,
                      s.chunk_flags | stream_start_flag(s) | extra_flags, out);
}

KV_HD void stream_parent(const StreamState& s, const uint32_t left[8], const uint32_t right[8], uint32_t extra_flags,
                         uint32_t out[8]) {
  uint32_t block[16];
  for (int i = 0; i < 8; ++i) {
    block[i] = left[i];
    block[i + 8] = right[i];
  }
  blake3::compress_cv(s.key, block, blake3::kBlockLen, 0, s.flags | blake3::PARENT | extra_flags, out);
}

// Closes the full open chunk: its chaining value is merged with every
// completed sibling subtree and pushed; the next chunk starts.
KV_HD void stream_close_chunk(StreamState& s) {
  uint32_t c[8];
  stream_compress_buffer(s, blake3::CHUNK_END, c);
  for (uint64_t t = s.counter + 1; (t & 1) == 0; t >>= 1) {
    s.stack_length -= 1;
    stream_parent(s, s.stack[s.stack_length], c, 0, c);
  }
  for (int i = 0; i < 8; ++i) s.stack[s.stack_length][i] = c[i];
  s.stack_length += 1;
  s.counter += 1;
  stream_start_chunk(s);
}

KV_HD void stream_update(StreamState& s, const uint8_t* input, uint64_t length) {
  while (length > 0) {
    const uint64_t in_chunk = static_cast<uint64_t>(s.blocks) * blake3::kBlockLen + s.buffer_length;
    if (in_chunk == blake3::kChunkLen) {
      stream_close_chunk(s);
      continue;
    }
    const uint64_t take = length < blake3::kChunkLen - in_chunk ? length : blake3::kChunkLen - in_chunk;
    uint64_t rest = take;
    while (s.buffer_length + rest > blake3::kBlockLen) {
      const uint32_t fill = blake3::kBlockLen - static_cast<uint32_t>(s.buffer_length);
      for (uint32_t i = 0; i < fill; ++i) s.buffer[s.buffer_length + i] = input[i];
      input += fill;
      rest -= fill;
      s.buffer_length = static_cast<int32_t>(blake3::kBlockLen);
      stream_compress_buffer(s, 0, s.cv);
      s.blocks += 1;
      s.buffer_length = 0;
      for (int i = 0; i < 64; ++i) s.buffer[i] = 0;
    }
    for (uint64_t i = 0; i < rest; ++i) s.buffer[s.buffer_length + i] = input[i];
    s.buffer_length += static_cast<int32_t>(rest);
    input += rest;
    length -= take;
  }
}

// The hash of everything absorbed; the state is not changed.
KV_HD void stream_finalize(const StreamState& s, uint32_t out[8]) {
  if (s.stack_length == 0) {
    stream_compress_buffer(s, blake3::CHUNK_END | blake3::ROOT, out);
    return;
  }
  uint32_t c[8];
  stream_compress_buffer(s, blake3::CHUNK_END, c);
  for (uint32_t e = s.stack_length; e-- > 0;) stream_parent(s, s.stack[e], c, e == 0 ? blake3::ROOT : 0u, c);
  for (int i = 0; i < 8; ++i) out[i] = c[i];
}

KV_HD void store_le64(uint8_t* p, uint64_t v) {
  blake3::store_le32(p, static_cast<uint32_t>(v));
  blake3::store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

KV_HD uint64_t load_le64(const uint8_t* p) {
  return static_cast<uint64_t>(blake3::load_le32(p)) | (static_cast<uint64_t>(blake3::load_le32(p + 4)) << 32);
}

// Writes all kRecordBytes bytes of the state's lane record.
KV_HD void stream_to_record(const StreamState& s, uint8_t* record) {
  for (uint32_t i = 0; i < kRecordBytes; ++i) record[i] = 0;
  blake3::store_words_le(s.key, record + kRecordKey, 8);
  blake3::store_words_le(s.cv, record + kRecordChunkCv, 8);
  store_le64(record + kRecordCounter, s.counter);
  for (int32_t i = 0; i < s.buffer_length; ++i) record[kRecordBuffer + i] = s.buffer[i];
  record[kRecordBufferLength] = static_cast<uint8_t>(s.buffer_length);
  record[kRecordBlocks] = static_cast<uint8_t>(s.blocks);
  record[kRecordFlags] = static_cast<uint8_t>(s.chunk_flags);
  record[kRecordStackLength] = static_cast<uint8_t>(s.stack_length);
  for (uint32_t e = 0; e < s.stack_length; ++e) blake3::store_words_le(s.stack[e], record + kRecordStack + 32 * e, 8);
}

// The state a lane record describes; the flags byte is both the hasher's and
// the open chunk's flags.
KV_HD void stream_from_record(StreamState& s, const uint8_t* record) {
  blake3::load_words_le(record + kRecordKey, s.key, 8);
  s.flags = record[kRecordFlags];
  blake3::load_words_le(record + kRecordChunkCv, s.cv, 8);
  s.counter = load_le64(record + kRecordCounter);
  s.buffer_length = record[kRecordBufferLength] <= 64 ? record[kRecordBufferLength] : 64;
  for (int i = 0; i < 64; ++i) s.buffer[i] = i < s.buffer_length ? record[kRecordBuffer + i] : 0;
  s.blocks = record[kRecordBlocks];
  s.chunk_flags = s.flags;
  s.stack_length = record[kRecordStackLength] <= kStackSlots ? record[kRecordStackLength] : kStackSlots;
  for (uint32_t e = 0; e < kStackSlots; ++e) {
    if (e < s.stack_length) {
      blake3::load_words_le(record + kRecordStack + 32 * e, s.stack[e], 8);
    } else {
      for (int i = 0; i < 8; ++i) s.stack[e][i] = 0;
    }
  }
}

}  // namespace korvane::xk_blake3
