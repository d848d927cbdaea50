#include "proof/gemm_replay_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "proof/hash32.h"
#include "proof/opening_indices.h"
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
  for (int32_t* value : values) {
    std::string label;
    int32_t read = 0;
    if (!(in >> label >> read)) break;
    *value = read;
  }
  return meta;
}

FixtureFile read_fixture_file(const std::string& dir, const std::string& name) {
  FixtureFile out;
  const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.unusable = name + " is not a regular file";
  } else {
    out.bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.bytes.size()) {
      const ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.unusable = name + " cannot be read: " + std::strerror(errno);
        break;
      }
      if (n == 0) break;  // the file shrank since it was opened
      got += static_cast<size_t>(n);
    }
    out.bytes.resize(got);
  }
  ::close(fd);
  if (!out.unusable.empty()) out.bytes.clear();
  return out;
}

ReplayFixture read_replay_fixture(const std::string& dir) {
  ReplayFixture f;
  auto take = [&](const char* name) {
    FixtureFile file = read_fixture_file(dir, name);
    if (f.unusable.empty()) f.unusable = std::move(file.unusable);
    return std::move(file.bytes);
  };
  f.a = take("A_0");
  f.b = take("Btile_0");
  f.key = take("key_0");
  f.target = take("target_0");
  const std::vector<uint8_t> meta = take("meta_0");
  f.meta = parse_replay_meta(std::string_view(reinterpret_cast<const char*>(meta.data()), meta.size()));
  return f;
}

int check_replay_fixture(const ReplayFixture& f, int32_t rank, const ReplayLineSink& out) {
  const ReplayMeta& meta = f.meta;
  out(format_line("[replaychk] m=%d n=%d k=%d tile=(%d,%d) A=%zu B=%zu key=%zu tgt=%zu rank=%d\n", meta.m, meta.n,
                  meta.k, meta.tile1, meta.tile2, f.a.size(), f.b.size(), f.key.size(), f.target.size(), rank));
  if (!f.unusable.empty()) {
    out("[replaychk] unusable fixture: " + f.unusable + "\n");
    return 2;
  }
  // Rows are file sizes divided by k and the transcript folds every rank steps:
  // neither may be 0 or negative (a missing meta_0 leaves k at 0).
  if (meta.k < 1) {
    out(format_line("[replaychk] bad k=%d: meta_0 is missing or gives no positive k\n", meta.k));
    return 2;
  }
  if (rank < 1) {
    out(format_line("[replaychk] bad rank=%d: the rank must be at least 1\n", rank));
    return 2;
  }
  const int64_t k = meta.k;
  if (kMinRowsA * k > static_cast<int64_t>(f.a.size()) || kMinRowsB * k > static_cast<int64_t>(f.b.size()) ||
      f.key.size() < kKeyBytes || f.target.size() < kKeyBytes) {
    out("[replaychk] short files\n");
    return 2;
  }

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

int run_gemm_replay_check(const std::string& dir, int32_t rank) {
  const ReplayFixture fixture = read_replay_fixture(dir);
  return check_replay_fixture(fixture, rank, [](const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  });
}

}  // namespace korvane
