#include "proof/gemm_replay_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "proof/hash32.h"
#include "proof/opening_indices.h"
#include "proof/replay_fixture_files.h"
#include "proof/tile_transcript.h"

namespace korvane {
namespace {

constexpr int64_t kMinRowsA = 128;
constexpr int64_t kMinRowsB = 256;
constexpr size_t kKeyBytes = 32;
constexpr int kGroupRows = 64;  // rows of A per row group, rows of B per column group
constexpr int kThreadsPerGroup = 32;

std::string format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

uint32_t word7(const uint8_t* bytes32) {
  return static_cast<uint32_t>(bytes32[28]) | static_cast<uint32_t>(bytes32[29]) << 8 |
         static_cast<uint32_t>(bytes32[30]) << 16 | static_cast<uint32_t>(bytes32[31]) << 24;
}

// One candidate: R rows of A and C rows of B, in list order.
struct Candidate {
  std::vector<int32_t> a_rows;
  std::vector<int32_t> b_rows;
};

// Hashes candidates of one fixture and keeps the counters across layouts.
class Replayer {
 public:
  Replayer(const ReplayFixture& f, int32_t rank)
      : f_(f), k_(f.meta.k), rank_(rank), rows_a_(static_cast<int64_t>(f.a.size()) / k_),
        rows_b_(static_cast<int64_t>(f.b.size()) / k_) {
    std::memcpy(key_.data(), f.key.data(), kKeyBytes);
    std::memcpy(target_.data(), f.target.data(), kKeyBytes);
  }

  int64_t rows_a() const { return rows_a_; }
  int64_t rows_b() const { return rows_b_; }
  int64_t tested() const { return tested_; }
  uint32_t best() const { return best_; }
  uint32_t target_hi() const { return word7(target_.data()); }

  // Hashes the candidate; true when it meets the target.
  bool meets(const Candidate& c) {
    pack(f_.a, rows_a_, c.a_rows, a_buf_);
    pack(f_.b, rows_b_, c.b_rows, b_buf_);
    OpeningIndices counts;
    counts.rows.resize(c.a_rows.size());
    counts.cols.resize(c.b_rows.size());
    ++tested_;
    const Hash32 hash = compute_tile_transcript(a_buf_, b_buf_, counts, key_, static_cast<uint32_t>(k_),
                                                static_cast<uint32_t>(rank_));
    best_ = std::min(best_, word7(hash.data()));
    return hash_meets_target(hash, target_);
  }

 private:
  // The listed rows packed k bytes each; a row past the file's rows reads as zeros
  // (layout 3 names B row 256, one past the 256 rows the size check guarantees).
  void pack(const std::vector<uint8_t>& file, int64_t file_rows, const std::vector<int32_t>& rows,
            std::vector<uint8_t>& out) const {
    const size_t k = static_cast<size_t>(k_);
    out.assign(rows.size() * k, 0);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] < 0 || rows[i] >= file_rows) continue;
      std::memcpy(out.data() + i * k, file.data() + static_cast<size_t>(rows[i]) * k, k);
    }
  }

  const ReplayFixture& f_;
  const int32_t k_;
  const int32_t rank_;
  const int64_t rows_a_;
  const int64_t rows_b_;
  Hash32 key_{};
  Hash32 target_{};
  int64_t tested_ = 0;
  uint32_t best_ = std::numeric_limits<uint32_t>::max();
  std::vector<uint8_t> a_buf_;
  std::vector<uint8_t> b_buf_;
};

// Layout 1, "imma": rows p and p + 8 of a 16-row block, two adjacent columns of
// every 8-column block (one thread's accumulators of a 16 x 8 tensor-core product).
Candidate imma_candidate(int32_t g, int32_t j, int32_t s) {
  Candidate c;
  const int32_t r0 = 16 * (4 * g + s / 8) + s % 8;
  c.a_rows = {r0, r0 + 8};
  for (int32_t u = 0; u < 32; ++u) {
    for (int32_t e = 0; e < 2; ++e) c.b_rows.push_back(2 * j + 8 * u + e);
  }
  return c;
}

// Layout 2, "raw": rows t and t + 32 of a 64-row group, 64 consecutive columns.
Candidate raw_candidate(int32_t g, int32_t j, int32_t t) {
  Candidate c;
  c.a_rows = {64 * g + t, 64 * g + t + 32};
  for (int32_t u = 0; u < 64; ++u) c.b_rows.push_back(64 * j + u);
  return c;
}

// Layout 3, "gemm8x16": rows ro + 16t, columns co + 32t and co + 1 + 32t.
Candidate gemm8x16_candidate(int32_t ro, int32_t co) {
  Candidate c;
  for (int32_t t = 0; t < 8; ++t) c.a_rows.push_back(ro + 16 * t);
  for (int32_t t = 0; t < 8; ++t) {
    c.b_rows.push_back(co + 32 * t);
    c.b_rows.push_back(co + 1 + 32 * t);
  }
  return c;
}

// Layouts 1 and 2 walk (row group, column group, row offset); true on a match.
bool walk_groups(Replayer& r, const char* name, Candidate (*make)(int32_t, int32_t, int32_t),
                 const ReplayLineSink& out) {
  const int32_t row_groups = static_cast<int32_t>(r.rows_a() / kGroupRows);
  const int32_t col_groups = static_cast<int32_t>(r.rows_b() / kGroupRows);
  for (int32_t g = 0; g < row_groups; ++g) {
    for (int32_t j = 0; j < col_groups; ++j) {
      for (int32_t s = 0; s < kThreadsPerGroup; ++s) {
        const Candidate c = make(g, j, s);
        if (!r.meets(c)) continue;
        out(format_line("[replaychk] *** MATCH %s row_group=%d col_group=%d row_offset=%d rows=%d,%d col0=%d after "
                        "%ld ***\n",
                        name, g, j, s, c.a_rows[0], c.a_rows[1], c.b_rows[0], static_cast<long>(r.tested())));
        return true;
      }
    }
  }
  return false;
}

}  // namespace

ReplayMeta parse_replay_meta(std::string_view text) {
  std::istringstream in{std::string(text)};
  ReplayMeta meta;
  int32_t* values[] = {&meta.m, &meta.n, &meta.k, &meta.tile1, &meta.tile2};
  for (int i = 0; i < 5; ++i) {
    std::string label;
    in >> label >> std::ws;
    if (!in || in.peek() == std::char_traits<char>::eof()) {
      meta.stop = ReplayMetaStop::Ended;
      meta.stopped_at = i;
      break;
    }
    int32_t read = 0;
    if (!(in >> read)) {
      meta.stop = ReplayMetaStop::Unreadable;
      meta.stopped_at = i;
      break;
    }
    *values[i] = read;
  }
  return meta;
}

namespace {

// What the check knows of a fixture before it reads A_0, Btile_0, key_0 and target_0.
struct ReplaySizes {
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t key = 0;
  uint64_t target = 0;
};

// Why meta_0 gave no positive k: the value where its reading stopped, when
// that was k or a value before it (every value after it stays 0), else k itself.
std::string meta_k_refusal(const ReplayMeta& meta) {
  constexpr int kPositionOfK = 2;
  const char* const names[] = {"m", "n", "k"};
  if (meta.stop == ReplayMetaStop::Complete || meta.stopped_at > kPositionOfK) return "meta_0's k is not positive";
  const std::string name = names[meta.stopped_at];
  const std::string consequence = meta.stopped_at < kPositionOfK ? ", so k is not read" : "";
  if (meta.stop == ReplayMetaStop::Ended) {
    return (meta.stopped_at == 0 ? "meta_0 is missing or ends before its m" : "meta_0 ends before its " + name) +
           consequence;
  }
  return "meta_0's " + name + " is not a whole number within 32 bits" + consequence;
}

// A_0 or Btile_0 beyond what the shape can hold: the rows of m (n) but at
// least the rows the check reads (B row 256 included), k bytes each.
bool refuse_oversized(const char* name, uint64_t size, const char* dimension, int32_t value, int64_t least_rows,
                      int64_t k, const ReplayLineSink& out) {
  const int64_t rows = std::max<int64_t>(value, least_rows);
  const uint64_t limit = static_cast<uint64_t>(rows * k);
  if (size <= limit) return false;
  out(format_line("[replaychk] %s is %llu bytes, more than the %llu that %s=%d needs (%lld rows of k=%lld)\n", name,
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(limit), dimension, value,
                  static_cast<long long>(rows), static_cast<long long>(k)));
  return true;
}

// The first line, then every refusal that the sizes and meta_0 decide: 2 after
// the refusal's line, else 0 (the candidates can be hashed).
int screen_fixture(const ReplaySizes& sizes, const ReplayMeta& meta, const std::string& unusable, int32_t rank,
                   const ReplayLineSink& out) {
  out(format_line("[replaychk] m=%d n=%d k=%d tile=(%d,%d) A=%llu B=%llu key=%llu tgt=%llu rank=%d\n", meta.m,
                  meta.n, meta.k, meta.tile1, meta.tile2, static_cast<unsigned long long>(sizes.a),
                  static_cast<unsigned long long>(sizes.b), static_cast<unsigned long long>(sizes.key),
                  static_cast<unsigned long long>(sizes.target), rank));
  if (!unusable.empty()) {
    out("[replaychk] unusable fixture: " + unusable + "\n");
    return 2;
  }
  // Rows are file sizes divided by k and the transcript folds every rank steps:
  // neither may be 0 or negative (a missing meta_0 leaves k at 0).
  if (meta.k < 1) {
    out(format_line("[replaychk] bad k=%d: %s\n", meta.k, meta_k_refusal(meta).c_str()));
    return 2;
  }
  if (rank < 1) {
    out(format_line("[replaychk] bad rank=%d: the rank must be at least 1\n", rank));
    return 2;
  }
  const int64_t k = meta.k;
  if (static_cast<uint64_t>(kMinRowsA * k) > sizes.a || static_cast<uint64_t>(kMinRowsB * k) > sizes.b ||
      sizes.key < kKeyBytes || sizes.target < kKeyBytes) {
    out("[replaychk] short files\n");
    return 2;
  }
  if (refuse_oversized("A_0", sizes.a, "m", meta.m, kMinRowsA, k, out) ||
      refuse_oversized("Btile_0", sizes.b, "n", meta.n, kMinRowsB + 1, k, out)) {
    return 2;
  }
  return 0;
}

// The three layouts over a fixture that passed screen_fixture.
int replay_layouts(const ReplayFixture& f, int32_t rank, const ReplayLineSink& out) {
  Replayer r(f, rank);
  if (walk_groups(r, "imma", imma_candidate, out)) return 0;
  out(format_line("[replaychk] layout1(imma) done tested=%ld best=%08x\n", static_cast<long>(r.tested()), r.best()));
  if (walk_groups(r, "raw", raw_candidate, out)) return 0;
  out(format_line("[replaychk] layout2(raw) done tested=%ld best=%08x\n", static_cast<long>(r.tested()), r.best()));
  for (int32_t ro = 0; ro < 16; ++ro) {
    for (int32_t co = 0; co < 32; ++co) {
      if (!r.meets(gemm8x16_candidate(ro, co))) continue;
      out(format_line("[replaychk] *** MATCH gemm8x16 ro=%d co=%d rows0=%d col0=%d after %ld ***\n", ro, co, ro, co,
                      static_cast<long>(r.tested())));
      return 0;
    }
  }
  out(format_line("[replaychk] NO MATCH tested=%ld best_hash_hi=%08x target_hi=%08x\n", static_cast<long>(r.tested()),
                  r.best(), r.target_hi()));
  return 1;
}

}  // namespace

int check_replay_fixture(const ReplayFixture& f, int32_t rank, const ReplayLineSink& out) {
  const ReplaySizes sizes{f.a.size(), f.b.size(), f.key.size(), f.target.size()};
  if (const int refused = screen_fixture(sizes, f.meta, f.unusable, rank, out); refused != 0) return refused;
  return replay_layouts(f, rank, out);
}

int check_replay_directory(const std::string& dir, int32_t rank, const ReplayLineSink& out) {
  ReplayFixtureFiles files(dir);
  ReplayFixture f;
  if (const uint64_t bytes = files.size(ReplayFileId::Meta); bytes > kReplayMetaBytes) {
    files.refuse(ReplayFileId::Meta,
                 "is " + std::to_string(bytes) + " bytes, more than the " + std::to_string(kReplayMetaBytes) +
                     " a shape's text may take");
  } else {
    const std::vector<uint8_t> text = files.read(ReplayFileId::Meta, kReplayMetaBytes);
    f.meta = parse_replay_meta(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  }
  const ReplaySizes sizes{files.size(ReplayFileId::A), files.size(ReplayFileId::B), files.size(ReplayFileId::Key),
                          files.size(ReplayFileId::Target)};
  if (const int refused = screen_fixture(sizes, f.meta, files.unusable(), rank, out); refused != 0) return refused;
  f.key = files.read(ReplayFileId::Key, kKeyBytes);
  f.target = files.read(ReplayFileId::Target, kKeyBytes);
  f.a = files.read(ReplayFileId::A, sizes.a);
  f.b = files.read(ReplayFileId::B, sizes.b);
  // A file that failed or shrank while it was read is checked no further.
  const bool whole = f.key.size() == kKeyBytes && f.target.size() == kKeyBytes && f.a.size() == sizes.a &&
                     f.b.size() == sizes.b;
  if (!whole) {
    const std::string why = files.unusable();
    out("[replaychk] unusable fixture: " + (why.empty() ? std::string("a file shrank while it was read") : why) +
        "\n");
    return 2;
  }
  return replay_layouts(f, rank, out);
}

int run_gemm_replay_check(const std::string& dir, int32_t rank) {
  return check_replay_directory(dir, rank, [](const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  });
}

}  // namespace korvane
