#include "search_attempt.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>

namespace korvane::test {
namespace {

size_t bytes(int rows, int k) { return static_cast<size_t>(rows) * k; }

std::vector<uint8_t> download_bytes(const DeviceArray<int8_t>& buffer) {
  const std::vector<int8_t> host = buffer.download();
  return {host.begin(), host.end()};
}

}  // namespace

void PinnedHeader::clear() const { std::memset(get(), 0, sizeof(HostSignalHeader)); }

bool PinnedHeader::is_clear() const {
  const auto* p = reinterpret_cast<const uint8_t*>(get());
  return std::all_of(p, p + sizeof(HostSignalHeader), [](uint8_t v) { return v == 0; });
}

Attempt::Attempt(const SearchShape& shape)
    : shape_(shape),
      a_(hit_check::test_operand(bytes(shape.m, shape.k), 11)),
      b_(hit_check::test_operand(bytes(shape.n, shape.k), 12)),
      a_left_(hit_check::test_operand(bytes(shape.m, shape.rank), 13)),
      b_left_(hit_check::test_operand(bytes(shape.n, shape.rank), 14)),
      a_right_(hit_check::test_operand(bytes(shape.rank, shape.k), 15)),
      b_right_(hit_check::test_operand(bytes(shape.rank, shape.k), 16)),
      a_noised_(bytes(shape.m, shape.k)),
      b_noised_(bytes(shape.n, shape.k)),
      a_idx0_(shape.k),
      a_idx1_(shape.k),
      b_idx0_(shape.k),
      b_idx1_(shape.k),
      target_(8),
      key_(8),
      scratch_(1),
      sync_(1) {
  Hash32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x20 + 7 * i);
  use_key(key);
}

void Attempt::use_key(const Hash32& key) {
  key_bytes_ = key;
  EXPECT_EQ(cudaMemcpy(key_.get(), key_bytes_.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
}

SparseSearchArgs Attempt::args() const {
  const auto [m, n, k, rank] = shape_;
  return {reinterpret_cast<const int8_t*>(a_.get()), reinterpret_cast<const int8_t*>(b_.get()),
          reinterpret_cast<const int8_t*>(a_left_.get()), reinterpret_cast<const int8_t*>(b_left_.get()),
          reinterpret_cast<const int8_t*>(a_right_.get()), reinterpret_cast<const int8_t*>(b_right_.get()),
          a_noised_.get(), b_noised_.get(), a_idx0_.get(), a_idx1_.get(), b_idx0_.get(), b_idx1_.get(),
          m, n, k, rank, header_.get(), sync_.get(), target_.get(), key_.get()};
}

void Attempt::prepare(const Hash32& target) const {
  header_.clear();
  EXPECT_EQ(cudaMemset(sync_.get(), 0, sizeof(HostSignalSync)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(target_.get(), target.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
}

void Attempt::mark_outputs() const {
  a_noised_.fill_bytes(0x5a);
  b_noised_.fill_bytes(0x5a);
}

bool Attempt::a_written() const { return written(a_noised_); }
bool Attempt::b_written() const { return written(b_noised_); }

bool Attempt::written(const DeviceArray<int8_t>& buffer) const {
  const auto host = download_bytes(buffer);
  return std::any_of(host.begin(), host.end(), [](uint8_t v) { return v != 0x5a; });
}

hit_check::SearchInputs Attempt::inputs() const {
  hit_check::SearchInputs in;
  in.m = shape_.m;
  in.n = shape_.n;
  in.k = shape_.k;
  in.rank = shape_.rank;
  in.key = key_bytes_;
  in.a = download_bytes(a_noised_);
  in.b = download_bytes(b_noised_);
  return in;
}

hit_check::CoordDump block_ownership(const MiningBackend& backend, int block_threads) {
  constexpr size_t kEntries = 1024 * kMaxCandidateCells;
  DeviceArray<uint16_t> rows(kEntries);
  DeviceArray<uint16_t> cols(kEntries);
  DeviceArray<int32_t> meta(std::vector<int32_t>{0, 0});
  EXPECT_EQ(backend.dump_headless_coords(rows.get(), cols.get(), meta.get(), nullptr), 0);
  const auto m = meta.download();
  hit_check::CoordDump dump;
  dump.cells_per_thread = m[0];
  dump.threads = m[1];
  dump.rows = rows.download();
  dump.cols = cols.download();
  EXPECT_TRUE(hit_check::finish_coord_dump(dump, block_threads));
  return dump;
}

bool contains_minus_128(const std::vector<uint8_t>& bytes) {
  return std::find(bytes.begin(), bytes.end(), 0x80) != bytes.end();
}

DeviceStepDump::DeviceStepDump(size_t blocks, size_t threads, int steps_, int cells)
    : steps(steps_),
      entries(std::vector<TovinHeadlessJackpotDumpEntry>(blocks * threads * steps_)),
      values(std::vector<int32_t>(blocks * threads * steps_ * cells)),
      value_counts(std::vector<uint32_t>(blocks * threads * steps_ * cells)) {}

hit_check::StepDump DeviceStepDump::download() const {
  hit_check::StepDump dump;
  dump.steps = steps;
  dump.entries = entries.download();
  dump.values = values.download();
  dump.value_counts = value_counts.download();
  return dump;
}

}  // namespace korvane::test
