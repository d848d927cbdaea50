#include "driver/candidate_indices.h"

#include "backends/xk_gates.h"
#include "proof/sm12_candidate_map.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <set>

namespace korvane {
namespace {

bool current_device_is_cc12() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return false;
  int major = 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) return false;
  return major == 12;
}

}  // namespace

OpeningIndices opening_indices_from_header(const HostSignalHeader& header, bool cc12_without_xk) {
  const uint64_t row_base = static_cast<uint64_t>(header.tile_row) * static_cast<uint64_t>(header.tile_height);
  const uint64_t col_base = static_cast<uint64_t>(header.tile_col) * static_cast<uint64_t>(header.tile_width);
  OpeningIndices out;
  if (cc12_without_xk) {
    // The 8 x 16 sub-tile of candidate h: rows ascending, columns ascending.
    const int h = header.candidate_thread;
    for (int c = 0; c < kSm12CandidateCells; c += kSm12CandidateColumns) {
      out.rows.push_back(row_base + static_cast<uint64_t>(sm12_candidate_row(h, c)));
    }
    for (int c = 0; c < kSm12CandidateColumns; ++c) {
      out.cols.push_back(col_base + static_cast<uint64_t>(sm12_candidate_column(h, c)));
    }
    return out;
  }
  const size_t cells = std::min<size_t>(header.cell_count, kMaxCandidateCells);
  const std::set<uint16_t> rows(header.rows, header.rows + cells);
  const std::set<uint16_t> cols(header.cols, header.cols + cells);
  for (const uint16_t r : rows) out.rows.push_back(row_base + r);
  for (const uint16_t c : cols) out.cols.push_back(col_base + c);
  return out;
}

OpeningIndices compute_opening_indices(const HostSignalHeader& header) {
  return opening_indices_from_header(header, current_device_is_cc12() && !xk_enabled());
}

OpeningIndices xk_candidate_indices(uint32_t row, uint32_t col) {
  OpeningIndices out;
  for (uint32_t t = 0; t < 16; ++t) {
    out.rows.push_back(static_cast<uint32_t>(row + t));
    out.cols.push_back(static_cast<uint32_t>(col + t));
  }
  return out;
}

}  // namespace korvane
