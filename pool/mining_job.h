#pragma once

// One unit of pool work as the whole program passes it around: by value, every
// field defaulted so that a default-constructed job is a complete job of the
// default shape.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

inline std::vector<int32_t> default_rows_pattern() { return {0, 32}; }

inline std::vector<int32_t> default_cols_pattern() {
  std::vector<int32_t> cols(64);
  for (int32_t i = 0; i < 64; ++i) cols[static_cast<size_t>(i)] = i;
  return cols;
}

struct MiningJob {
  std::vector<uint8_t> header;          // header bytes to be mined
  std::string incomplete_header_bytes;  // base64 of header (gateway jobs: its text as sent)
  std::string target_text;              // gateway's decimal target; empty for pool jobs
  std::string job_id;
  uint64_t generation = 0;              // 0 for jobs that did not come from mining.notify
  bool clean = true;
  std::string share_nbits;              // compact share target in force, as text
  double difficulty = 0.0;              // share difficulty of share_nbits
  int32_t m = 131072;
  int32_t n = 131072;
  int32_t k = 4096;
  int32_t rank = 128;
  std::vector<int32_t> rows_pattern = default_rows_pattern();
  std::vector<int32_t> cols_pattern = default_cols_pattern();
  std::array<uint32_t, 8> target{};     // 256-bit share target, least significant word first
};

}  // namespace korvane
