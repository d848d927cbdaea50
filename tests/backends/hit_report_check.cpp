#include "hit_report_check.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "backends/default_candidate_map.h"
#include "backends/jackpot_dump_index.h"
#include "csrc/tensor_hash/blake3_core.h"
#include "proof/opening_indices.h"
#include "proof/sm12_candidate_map.h"
#include "proof/transcript.h"

namespace korvane::hit_check {
namespace {

using Cell = std::pair<int, int>;  // (row, column) within the tile

std::set<Cell> dump_cells(const CoordDump& dump, int thread) {
  std::set<Cell> cells;
  for (int v = 0; v < dump.cells_per_thread; ++v) {
    const size_t i = static_cast<size_t>(thread) * kMaxCandidateCells + v;
    cells.emplace(dump.rows[i], dump.cols[i]);
  }
  return cells;
}

// The distinct rows and columns of a cell set, ascending; false (with the
// reason) unless the cells are exactly every row x every column.
bool as_tile(const std::set<Cell>& cells, std::vector<int>& rows, std::vector<int>& cols, std::string& why) {
  std::set<int> r;
  std::set<int> c;
  for (const auto& [row, col] : cells) {
    r.insert(row);
    c.insert(col);
  }
  rows.assign(r.begin(), r.end());
  cols.assign(c.begin(), c.end());
  if (rows.size() * cols.size() != cells.size()) {
    why = std::to_string(cells.size()) + " cells are not the whole " + std::to_string(rows.size()) + " x " +
          std::to_string(cols.size()) + " tile of their rows and columns";
    return false;
  }
  return true;
}

// The CPU transcript and hash of the tile rows x cols of block (tile_row, tile_col).
Candidate cpu_candidate(const SearchInputs& in, const CoordDump& dump, uint32_t tile_row, uint32_t tile_col,
                        int thread, const std::vector<int>& rows, const std::vector<int>& cols) {
  Candidate c;
  c.tile_row = tile_row;
  c.tile_col = tile_col;
  c.thread = thread;
  const size_t k = static_cast<size_t>(in.k);
  std::vector<uint8_t> a_rows;
  std::vector<uint8_t> b_rows;
  for (int r : rows) {
    c.rows.push_back(static_cast<uint64_t>(tile_row) * dump.tile_height + r);
    a_rows.insert(a_rows.end(), in.a.begin() + c.rows.back() * k, in.a.begin() + (c.rows.back() + 1) * k);
  }
  for (int col : cols) {
    c.cols.push_back(static_cast<uint64_t>(tile_col) * dump.tile_width + col);
    b_rows.insert(b_rows.end(), in.b.begin() + c.cols.back() * k, in.b.begin() + (c.cols.back() + 1) * k);
  }
  OpeningIndices indices;
  indices.rows = c.rows;
  indices.cols = c.cols;
  c.hash = compute_tile_transcript(a_rows, b_rows, indices, in.key, in.k, in.rank, &c.transcript);
  return c;
}

std::string hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

bool all_zero(const HostSignalHeader& h) {
  const auto* p = reinterpret_cast<const uint8_t*>(&h);
  return std::all_of(p, p + sizeof(h), [](uint8_t v) { return v == 0; });
}

std::string where(const HostSignalHeader& h) {
  return " (tile " + std::to_string(h.tile_row) + "," + std::to_string(h.tile_col) + " thread " +
         std::to_string(h.candidate_thread) + ")";
}

// hash - 1 as a 256-bit number of eight little-endian words, word 0 least significant.
Hash32 one_below(const Hash32& hash) {
  uint32_t w[8];
  blake3::load_words_le(hash.data(), w, 8);
  for (int i = 0; i < 8 && w[i]-- == 0; ++i) {
  }
  Hash32 out{};
  blake3::store_words_le(w, out.data(), 8);
  return out;
}

}  // namespace

std::vector<uint8_t> test_operand(size_t bytes, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = i % 97 == 0 ? 0x80 : static_cast<uint8_t>(generator());
  return out;
}

::testing::AssertionResult finish_coord_dump(CoordDump& dump, int block_threads) {
  if (dump.threads < 1) dump.threads = block_threads;
  if (dump.cells_per_thread < 1 || dump.cells_per_thread > kMaxCandidateCells) {
    return ::testing::AssertionFailure() << "coordinate dump: " << dump.cells_per_thread << " cells per thread";
  }
  if (dump.threads > 1024) return ::testing::AssertionFailure() << "coordinate dump: " << dump.threads << " threads";
  dump.tile_height = 0;
  dump.tile_width = 0;
  for (int t = 0; t < dump.threads; ++t) {
    for (const auto& [r, c] : dump_cells(dump, t)) {
      dump.tile_height = std::max(dump.tile_height, r + 1);
      dump.tile_width = std::max(dump.tile_width, c + 1);
    }
  }
  std::vector<int> owners(static_cast<size_t>(dump.tile_height) * dump.tile_width, 0);
  for (int t = 0; t < dump.threads; ++t) {
    const auto cells = dump_cells(dump, t);
    if (static_cast<int>(cells.size()) != dump.cells_per_thread) {
      return ::testing::AssertionFailure() << "coordinate dump: thread " << t << " lists a cell twice";
    }
    for (const auto& [r, c] : cells) ++owners[static_cast<size_t>(r) * dump.tile_width + c];
  }
  for (size_t i = 0; i < owners.size(); ++i) {
    if (owners[i] != 1) {
      return ::testing::AssertionFailure() << "coordinate dump: cell (" << i / dump.tile_width << ", "
                                           << i % dump.tile_width << ") owned by " << owners[i] << " threads";
    }
  }
  return ::testing::AssertionSuccess();
}

CoordDump candidate_map_dump(int tile_height, int tile_width) {
  CoordDump dump;
  dump.cells_per_thread = kDefaultCandidateCells;
  dump.threads = tile_height * tile_width / kDefaultCandidateCells;
  dump.rows.resize(static_cast<size_t>(dump.threads) * kMaxCandidateCells);
  dump.cols.resize(dump.rows.size());
  for (int t = 0; t < dump.threads; ++t) {
    for (int c = 0; c < kDefaultCandidateCells; ++c) {
      dump.rows[static_cast<size_t>(t) * kMaxCandidateCells + c] =
          static_cast<uint16_t>(default_candidate_row(t, c, tile_height));
      dump.cols[static_cast<size_t>(t) * kMaxCandidateCells + c] =
          static_cast<uint16_t>(default_candidate_column(t, c, tile_height));
    }
  }
  const auto ok = finish_coord_dump(dump, dump.threads);
  EXPECT_TRUE(ok);
  return dump;
}

CoordDump sm12_candidate_dump() {
  CoordDump dump;
  dump.cells_per_thread = kSm12CandidateCells;
  dump.threads = kSm12Candidates;
  dump.rows.resize(static_cast<size_t>(dump.threads) * kMaxCandidateCells);
  dump.cols.resize(dump.rows.size());
  for (int h = 0; h < dump.threads; ++h) {
    for (int c = 0; c < kSm12CandidateCells; ++c) {
      dump.rows[static_cast<size_t>(h) * kMaxCandidateCells + c] = static_cast<uint16_t>(sm12_candidate_row(h, c));
      dump.cols[static_cast<size_t>(h) * kMaxCandidateCells + c] = static_cast<uint16_t>(sm12_candidate_column(h, c));
    }
  }
  const auto ok = finish_coord_dump(dump, dump.threads);
  EXPECT_TRUE(ok);
  return dump;
}

std::vector<Candidate> hash_all_candidates(const SearchInputs& in, const CoordDump& dump) {
  std::vector<Candidate> out;
  const uint32_t tile_rows = static_cast<uint32_t>(in.m / dump.tile_height);
  const uint32_t tile_cols = static_cast<uint32_t>(in.n / dump.tile_width);
  for (uint32_t tc = 0; tc < tile_cols; ++tc) {
    for (uint32_t tr = 0; tr < tile_rows; ++tr) {
      for (int t = 0; t < dump.threads; ++t) {
        std::vector<int> rows;
        std::vector<int> cols;
        std::string why;
        if (!as_tile(dump_cells(dump, t), rows, cols, why)) {
          ADD_FAILURE() << "thread " << t << ": " << why;
          return {};
        }
        out.push_back(cpu_candidate(in, dump, tr, tc, t, rows, cols));
      }
    }
  }
  return out;
}

const Candidate& smallest_candidate(const std::vector<Candidate>& candidates) {
  const Candidate* best = &candidates.front();
  for (const auto& c : candidates) {
    if (!hash_meets_target(best->hash, c.hash)) best = &c;  // c is below best
  }
  for (const auto& c : candidates) {
    EXPECT_TRUE(&c == best || c.hash != best->hash) << "two candidates share the smallest hash";
  }
  return *best;
}

::testing::AssertionResult check_hit_report(const HostSignalHeader& h, const SearchInputs& in,
                                            const CoordDump& dump, const Hash32& target) {
  auto fail = [&] { return ::testing::AssertionFailure() << "report" << where(h) << ": "; };
  if (h.state != kSignalStateFound) return fail() << "state " << h.state;
  if (h.tile_height != dump.tile_height || h.tile_width != dump.tile_width) {
    return fail() << "tile " << h.tile_height << " x " << h.tile_width << ", the coordinate dump's is "
                  << dump.tile_height << " x " << dump.tile_width;
  }
  if (h.tile_height <= 0 || h.tile_width <= 0 || in.m % h.tile_height != 0 || in.n % h.tile_width != 0) {
    return fail() << "tile " << h.tile_height << " x " << h.tile_width << " does not divide " << in.m << " x "
                  << in.n;
  }
  if (h.tile_row >= static_cast<uint32_t>(in.m / h.tile_height) ||
      h.tile_col >= static_cast<uint32_t>(in.n / h.tile_width)) {
    return fail() << "tile index outside the " << in.m / h.tile_height << " x " << in.n / h.tile_width << " grid";
  }
  if (h.cell_count < 1 || h.cell_count > kMaxCandidateCells) return fail() << "cell_count " << h.cell_count;
  if (h.candidate_thread < 0 || h.candidate_thread >= dump.threads) {
    return fail() << "thread outside a block of " << dump.threads;
  }

  std::set<Cell> cells;
  for (int i = 0; i < h.cell_count; ++i) {
    if (h.rows[i] >= h.tile_height || h.cols[i] >= h.tile_width) {
      return fail() << "cell " << i << " (" << h.rows[i] << ", " << h.cols[i] << ") outside the tile";
    }
    if (!cells.emplace(h.rows[i], h.cols[i]).second) return fail() << "cell " << i << " listed twice";
  }
  if (cells != dump_cells(dump, h.candidate_thread)) {
    return fail() << "the " << h.cell_count << " cells are not the thread's " << dump.cells_per_thread
                  << " cells in the coordinate dump";
  }
  std::vector<int> rows;
  std::vector<int> cols;
  std::string why;
  if (!as_tile(cells, rows, cols, why)) return fail() << why;

  const Candidate cpu = cpu_candidate(in, dump, h.tile_row, h.tile_col, h.candidate_thread, rows, cols);
  TranscriptBytes reported{};
  blake3::store_words_le(h.transcript, reported.data(), kTranscriptWords);
  if (reported != cpu.transcript) {
    return fail() << "transcript " << hex(reported.data(), 64) << ", CPU " << hex(cpu.transcript.data(), 64);
  }
  Hash32 kernel_hash{};
  blake3::store_words_le(h.kernel_hash, kernel_hash.data(), 8);
  if (kernel_hash != cpu.hash) return fail() << "hash " << hex(kernel_hash.data(), 32) << ", CPU " << hex(cpu.hash.data(), 32);
  if (!hash_meets_target(cpu.hash, target)) {
    return fail() << "hash " << hex(cpu.hash.data(), 32) << " is above the target " << hex(target.data(), 32);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult check_target_ladder(const SearchRun& run, const SearchInputs& in,
                                               const CoordDump& dump) {
  const auto candidates = hash_all_candidates(in, dump);
  if (candidates.empty()) return ::testing::AssertionFailure() << "no candidates";
  const Candidate* best = &smallest_candidate(candidates);
  const Hash32 zero{};
  if (best->hash == zero) return ::testing::AssertionFailure() << "a candidate hashes to zero";

  const HostSignalHeader at_best = run(best->hash);
  if (auto ok = check_hit_report(at_best, in, dump, best->hash); !ok) {
    return ok << " [target = the smallest hash]";
  }
  if (at_best.tile_row != best->tile_row || at_best.tile_col != best->tile_col ||
      at_best.candidate_thread != best->thread) {
    return ::testing::AssertionFailure() << "target = the smallest hash reported" << where(at_best)
                                         << ", the smallest is tile " << best->tile_row << "," << best->tile_col
                                         << " thread " << best->thread;
  }
  if (!all_zero(run(one_below(best->hash)))) {
    return ::testing::AssertionFailure() << "target one below the smallest hash: the header is not all zero";
  }
  Hash32 all_ones;
  all_ones.fill(0xff);
  if (auto ok = check_hit_report(run(all_ones), in, dump, all_ones); !ok) return ok << " [target all 0xff]";
  if (!all_zero(run(zero))) return ::testing::AssertionFailure() << "target zero: the header is not all zero";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult check_step_dump(const StepDump& dump, const SearchInputs& in, const CoordDump& coords) {
  const int steps = in.k / in.rank;
  if (dump.steps != steps) return ::testing::AssertionFailure() << "dump of " << dump.steps << " steps, k / rank = " << steps;
  const int cells = coords.cells_per_thread;
  const int64_t threads = dump_threads_per_block(coords.tile_width, coords.tile_height, cells);
  if (threads != coords.threads) {
    return ::testing::AssertionFailure() << "dump indexing counts " << threads << " threads per block, the block has "
                                         << coords.threads;
  }
  const int64_t blocks = static_cast<int64_t>(in.m / coords.tile_height) * (in.n / coords.tile_width);
  if (dump.entries.size() != static_cast<size_t>(blocks * threads * steps) ||
      dump.values.size() != dump.entries.size() * cells || dump.value_counts.size() != dump.values.size()) {
    return ::testing::AssertionFailure() << "dump arrays sized for another launch";
  }
  const size_t k = static_cast<size_t>(in.k);
  for (const Candidate& cand : hash_all_candidates(in, coords)) {
    const int64_t block = dump_block_number(cand.tile_row, cand.tile_col, in.m, coords.tile_height);
    const size_t row_count = cand.rows.size();
    const size_t col_count = cand.cols.size();
    std::vector<uint32_t> acc(row_count * col_count, 0);
    TileTranscript transcript{};
    for (int s = 1; s <= in.k; ++s) {
      for (size_t r = 0; r < row_count; ++r) {
        const int32_t a = static_cast<int8_t>(in.a[cand.rows[r] * k + s - 1]);
        for (size_t c = 0; c < col_count; ++c) {
          acc[r * col_count + c] += static_cast<uint32_t>(a * static_cast<int8_t>(in.b[cand.cols[c] * k + s - 1]));
        }
      }
      if (s % in.rank != 0) continue;
      const uint32_t fold = static_cast<uint32_t>(s / in.rank);
      uint32_t x = 0;
      for (uint32_t v : acc) x ^= v;
      fold_transcript(transcript.words, fold, x);
      const int step = static_cast<int>(fold) - 1;
      const int64_t n = dump_entry_number(block, threads, cand.thread, steps, step);
      const TovinHeadlessJackpotDumpEntry& e = dump.entries[static_cast<size_t>(n)];
      const uint32_t word = transcript_word_index(fold);
      auto fail = [&] {
        return ::testing::AssertionFailure() << "tile " << cand.tile_row << "," << cand.tile_col << " thread "
                                             << cand.thread << " step " << step << ": ";
      };
      if (e.transcript_idx != word || e.xored_tile != x || e.transcript_word != transcript.words[word] ||
          e.ll != static_cast<uint32_t>(s)) {
        return fail() << "entry (idx " << e.transcript_idx << ", xor " << e.xored_tile << ", word "
                      << e.transcript_word << ", ll " << e.ll << "), CPU (" << word << ", " << x << ", "
                      << transcript.words[word] << ", " << s << ")";
      }
      for (int c = 0; c < cells; ++c) {
        const size_t v = static_cast<size_t>(dump_value_index(n, cells, c));
        if (dump.values[v] != static_cast<int32_t>(acc[c]) || dump.value_counts[v] != 1) {
          return fail() << "cell " << c << " value " << dump.values[v] << " written " << dump.value_counts[v]
                        << " times, CPU " << static_cast<int32_t>(acc[c]);
        }
      }
    }
    TranscriptBytes replayed{};
    blake3::store_words_le(transcript.words, replayed.data(), kTranscriptWords);
    if (replayed != cand.transcript) {
      return ::testing::AssertionFailure() << "the step replay disagrees with the transcript reference";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace korvane::hit_check
