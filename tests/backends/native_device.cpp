#include "native_device.h"

#include <algorithm>
#include <cstring>

#include "proof/opening_indices.h"
#include "proof/sm12_candidate_map.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane::native_test {
namespace {

size_t bytes(int rows, int k) { return static_cast<size_t>(rows) * static_cast<size_t>(k); }

}  // namespace

void Sm120Test::SetUp() {
  test::BlockOrderTest::SetUp();
  if (IsSkipped()) return;
#if defined(KORVANE_CPU_DEVICE)
  sim::set_devices({sim::device_spec(12, 0)});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
#else
  cudaDeviceProp p{};
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess || cudaGetDeviceProperties(&p, device) != cudaSuccess || p.major != 12 ||
      p.minor != 0) {
    GTEST_SKIP() << "needs a device of compute capability 12.0";
  }
#endif
}

Operands::Operands(int m_, int n_, int k_, int rank_)
    : m(m_),
      n(n_),
      k(k_),
      rank(rank_),
      a_bytes_(hit_check::test_operand(bytes(m_, k_), 31)),
      b_bytes_(hit_check::test_operand(bytes(n_, k_), 32)),
      a_(a_bytes_.size()),
      b_(b_bytes_.size()),
      target_(8),
      key_(8),
      sync_(1) {
  a_.upload(std::vector<int8_t>(a_bytes_.begin(), a_bytes_.end()));
  b_.upload(std::vector<int8_t>(b_bytes_.begin(), b_bytes_.end()));
  for (int i = 0; i < 32; ++i) key_bytes_[i] = static_cast<uint8_t>(0x40 + 5 * i);
  check_cuda(cudaMemcpy(key_.get(), key_bytes_.data(), 32, cudaMemcpyHostToDevice), "test key");
}

void Operands::prepare(const Hash32& target) const {
  std::memset(header(), 0, sizeof(HostSignalHeader));
  check_cuda(cudaMemset(sync_.get(), 0, sizeof(HostSignalSync)), "test clear sync");
  check_cuda(cudaMemcpy(target_.get(), target.data(), 32, cudaMemcpyHostToDevice), "test target");
}

bool Operands::report_is_clear() const {
  const auto* p = reinterpret_cast<const uint8_t*>(header());
  return std::all_of(p, p + sizeof(HostSignalHeader), [](uint8_t v) { return v == 0; });
}

hit_check::SearchInputs Operands::inputs() const {
  hit_check::SearchInputs in;
  in.a = a_bytes_;
  in.b = b_bytes_;
  in.m = m;
  in.n = n;
  in.k = k;
  in.rank = rank;
  in.key = key_bytes_;
  return in;
}

std::vector<int32_t> cpu_product(const hit_check::SearchInputs& in) {
  std::vector<int32_t> c(static_cast<size_t>(in.m) * in.n);
  for (int i = 0; i < in.m; ++i) {
    const auto* a = reinterpret_cast<const int8_t*>(in.a.data()) + bytes(i, in.k);
    for (int j = 0; j < in.n; ++j) {
      const auto* b = reinterpret_cast<const int8_t*>(in.b.data()) + bytes(j, in.k);
      int32_t sum = 0;
      for (int t = 0; t < in.k; ++t) sum += static_cast<int32_t>(a[t]) * b[t];
      c[static_cast<size_t>(i) * in.n + j] = sum;
    }
  }
  return c;
}

TranscriptBytes sm12_transcript(const hit_check::SearchInputs& in, uint32_t tile_row, uint32_t tile_col, int h) {
  std::vector<uint8_t> a_rows;
  std::vector<uint8_t> b_rows;
  OpeningIndices indices;
  const size_t k = static_cast<size_t>(in.k);
  for (int c = 0; c < kSm12CandidateCells; c += kSm12CandidateColumns) {
    const size_t row = static_cast<size_t>(tile_row) * kSm12TileRows + sm12_candidate_row(h, c);
    indices.rows.push_back(row);
    a_rows.insert(a_rows.end(), in.a.begin() + row * k, in.a.begin() + (row + 1) * k);
  }
  for (int c = 0; c < kSm12CandidateColumns; ++c) {
    const size_t col = static_cast<size_t>(tile_col) * kSm12TileColumns + sm12_candidate_column(h, c);
    indices.cols.push_back(col);
    b_rows.insert(b_rows.end(), in.b.begin() + col * k, in.b.begin() + (col + 1) * k);
  }
  TranscriptBytes transcript{};
  (void)compute_tile_transcript(a_rows, b_rows, indices, in.key, in.k, in.rank, &transcript);
  return transcript;
}

}  // namespace korvane::native_test
