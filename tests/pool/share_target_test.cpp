#include "pool/share_target.h"

#include "pool/pool_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane {
namespace {

using testing::CapturedLogs;
using testing::log_messages;
using Words = std::array<uint32_t, 8>;

MiningJob job_with(std::vector<int32_t> rows, std::vector<int32_t> cols, int32_t k) {
  MiningJob job;
  job.rows_pattern = std::move(rows);
  job.cols_pattern = std::move(cols);
  job.k = k;
  return job;
}

// A job whose scale factor is 1, so the expanded compact value shows unchanged.
MiningJob unscaled_job() { return job_with({0}, {0}, 1); }

std::vector<int32_t> iota(int32_t count) {
  std::vector<int32_t> v(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

TEST(ShareTarget, DifficultyToCompact) {
  const struct {
    double difficulty;
    const char* compact;
  } cases[] = {
      {1, "1d00ffff"},         {2, "1c7fff80"},      {0.5, "1d01fffe"},
      {3, "1c555500"},         {256, "1c00ffff"},    {1000, "1b4188f5"},
      {4096, "1b0ffff0"},      {1e9, "19044b7e"},    {1e70, "01010000"},
      // D = 65535 * 256^i: F is a multiple of 8; the result must not lose its mantissa.
      {65535, "1b010000"},     {65535.0 * 256, "1a010000"}, {65535.0 * 65536, "19010000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_hex(difficulty_to_compact(c.difficulty)), c.compact) << c.difficulty;
    // Every compact value produced is accepted back by the target expansion.
    MiningJob job = unscaled_job();
    EXPECT_NO_THROW(apply_share_nbits(job, c.compact)) << c.compact;
  }
}

TEST(ShareTarget, CompactExpansion) {
  const struct {
    const char* text;
    Words words;
  } cases[] = {
      {"1d00ffff", {0, 0, 0, 0, 0, 0, 0xffff0000u, 0}},
      {"01010000", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"03123456", {0x123456, 0, 0, 0, 0, 0, 0, 0}},
      {"02123456", {0x1234, 0, 0, 0, 0, 0, 0, 0}},
      {"00123456", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"057fffff", {0xffff0000u, 0x7f, 0, 0, 0, 0, 0, 0}},
      {"22000001", {0, 0, 0, 0, 0, 0, 0, 0x1000000}},
      {"1d80ffff", {0, 0, 0, 0, 0, 0, 0xffff0000u, 0}},  // bit 23 is ignored, never a sign
      {" 0x1d00ffff", {0, 0, 0, 0, 0, 0, 0xffff0000u, 0}},
  };
  for (const auto& c : cases) {
    MiningJob job = unscaled_job();
    apply_share_nbits(job, c.text);
    EXPECT_EQ(job.target, c.words) << c.text;
    EXPECT_EQ(job.share_nbits, c.text);
  }
}

TEST(ShareTarget, DifficultyOfCompact) {
  const struct {
    const char* text;
    double difficulty;
  } cases[] = {{"1d00ffff", 1.0}, {"1c7fff80", 2.0}, {"1d01fffe", 0.5}, {"1c00ffff", 256.0}, {"1b0ffff0", 4096.0}};
  for (const auto& c : cases) {
    MiningJob job = unscaled_job();
    apply_share_nbits(job, c.text);
    EXPECT_DOUBLE_EQ(job.difficulty, c.difficulty) << c.text;
  }
}

TEST(ShareTarget, ScaledByPatternsAndK) {
  const struct {
    std::vector<int32_t> rows, cols;
    int32_t k;
    Words words;
  } cases[] = {
      {{0, 32}, iota(64), 4096, {0, 0, 0, 0, 0, 0, 0, 0x7fff8}},    // factor 524288
      {iota(16), iota(16), 4096, {0, 0, 0, 0, 0, 0, 0, 0xffff0}},   // factor 1048576
      {{0, 32}, iota(64), 3, {0, 0, 0, 0, 0, 0, 0xfe800000u, 0x17f}},  // 384: carries into word 7
  };
  for (const auto& c : cases) {
    MiningJob job = job_with(c.rows, c.cols, c.k);
    apply_share_nbits(job, "1d00ffff");
    EXPECT_EQ(job.target, c.words) << c.k;
    EXPECT_DOUBLE_EQ(job.difficulty, 1.0);
  }
}

// A target wider than 256 bits, as the compact value alone or once scaled,
// is 2^256 - 1 (every hash meets it), with one WARN line; the largest values
// that fit are kept as they are.
TEST(ShareTarget, WideTargetsSaturate) {
  const Words max{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                  0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
  const std::string tiny = compact_hex(difficulty_to_compact(0.0001));
  const struct {
    MiningJob job;
    const char* text;
    Words words;  // max: saturated
    const char* line;  // null: nothing logged
  } cases[] = {
      {unscaled_job(), "22000100", max, "share_target_saturated share_nbits=22000100 scale=1 target=2^256-1"},
      {unscaled_job(), "23000001", max, "share_target_saturated share_nbits=23000001 scale=1 target=2^256-1"},
      {unscaled_job(), "ff000001", max, "share_target_saturated share_nbits=ff000001 scale=1 target=2^256-1"},
      {unscaled_job(), "2100ffff", {0, 0, 0, 0, 0, 0, 0, 0xffff0000u}, nullptr},
      // The default factor 2 x 64 x 4096 = 2^19.
      {MiningJob{}, "2000ffff", max, "share_target_saturated share_nbits=2000ffff scale=524288 target=2^256-1"},
      {MiningJob{}, "1e00ffff", {0, 0, 0, 0, 0, 0, 0, 0x7fff800u}, nullptr},
      // Difficulty 0.0001 at the xk factor 16 x 16 x 4096 = 2^20.
      {job_with(iota(16), iota(16), 4096), tiny.c_str(), max,
       "share_target_saturated share_nbits=1e270fd8 scale=1048576 target=2^256-1"},
  };
  for (const auto& c : cases) {
    MiningJob job = c.job;
    CapturedLogs logs;
    apply_share_nbits(job, c.text);
    logs.finish();
    EXPECT_EQ(job.target, c.words) << c.text;
    EXPECT_EQ(job.share_nbits, c.text);
    const std::vector<std::string> warnings = log_messages(logs.err(), "WARN", "pool");
    EXPECT_EQ(warnings, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.text;
  }
  // The gateway's decimal target is scaled the same way.
  MiningJob gateway;
  gateway.target = max;
  CapturedLogs logs;
  scale_share_target(gateway);
  logs.finish();
  EXPECT_EQ(gateway.target, max);
  EXPECT_EQ(log_messages(logs.err(), "WARN", "pool"),
            std::vector<std::string>{"share_target_saturated share_nbits=- scale=524288 target=2^256-1"});
}

TEST(ShareTarget, Errors) {
  const struct {
    MiningJob job;
    const char* text;
    const char* error;
  } cases[] = {
      {unscaled_job(), "1d800000", "compact target has zero mantissa"},
      {unscaled_job(), "1d000000", "compact target has zero mantissa"},
      {job_with({}, iota(64), 4096), "1d00ffff", "unsupported mining difficulty factor"},
      {job_with({0, 32}, iota(64), 0), "1d00ffff", "unsupported mining difficulty factor"},
      {job_with({0, 32}, iota(64), -4096), "1d00ffff", "unsupported mining difficulty factor"},
      {job_with({0, 32}, iota(64), 1 << 26), "1d00ffff", "unsupported mining difficulty factor"},  // 2^33
  };
  for (const auto& c : cases) {
    MiningJob job = c.job;
    try {
      apply_share_nbits(job, c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
  MiningJob job;
  EXPECT_THROW(apply_share_nbits(job, "zz"), std::invalid_argument);
}

}  // namespace
}  // namespace korvane
