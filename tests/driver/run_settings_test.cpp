// Per-device settings of a mining run: the operand seed, login, password,
// Hopper difficulty gate and the tuning variables.

#include "backends/backend_tables.h"
#include "driver/device_settings.h"
#include "driver/matrix_seed.h"
#include "driver/run_tuning.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

using test::ScopedEnv;

// Expected values computed independently in Python from the mixing rule.
TEST(MatrixSeed, SplitMixOutputFunctionVectors) {
  EXPECT_EQ(seed_mix(0), 0xe220a8397b1dcdafull);  // the first SplitMix64 output of state 0
  EXPECT_EQ(seed_mix(1), 0x910a2dec89025cc1ull);
  EXPECT_EQ(seed_mix(~0ull), 0xe4d971771b652c20ull);
}

TEST(MatrixSeed, MixingValues) {
  MatrixSeedInputs a;
  a.draws = {1, 2, 3, 4};
  a.wall_clock_ns = 1700000000123456789ull;
  a.device = 5;
  a.index = 1;
  a.device_count = 2;
  a.process_id = 4242;
  // The pinned seeds catch any change to how the draws, clock, device, index, count and process id
  // are folded together.
  EXPECT_EQ(mix_matrix_seed(a), 0x340c0f2e75cb3445ull);

  MatrixSeedInputs b;
  b.draws = {0xffffffffu, 0, 0xdeadbeefu, 0x12345678u};
  b.wall_clock_ns = 0;
  b.device = 0;
  b.index = 0;
  b.device_count = 1;
  b.process_id = 1;
  EXPECT_EQ(mix_matrix_seed(b), 0x2138a19871c2f4eaull);

  // Every input moves the seed.
  MatrixSeedInputs c = a;
  c.device = 6;
  EXPECT_NE(mix_matrix_seed(c), mix_matrix_seed(a));
  // c is reset to a before each change, so each inequality isolates one input; even one flipped
  // bit in the last draw must move the seed.
  c = a;
  c.draws[3] ^= 1;
  EXPECT_NE(mix_matrix_seed(c), mix_matrix_seed(a));
}

TEST(MatrixSeed, EqualHalvesGiveTheFallback) {
  // Equal halves give the same fixed seed whatever their value, while 6 and 3 give 5, which is 6
  // XOR 3.
  EXPECT_EQ(combine_matrix_seed(42, 42), 0x7b89b3e4954ab388ull);
  EXPECT_EQ(combine_matrix_seed(0, 0), 0x7b89b3e4954ab388ull);
  EXPECT_EQ(combine_matrix_seed(6, 3), 5u);
}

TEST(MatrixSeed, DrawsDifferBetweenRunsAndDevices) {
  std::set<uint64_t> seen;
  // Each of the two device and index pairs is drawn four times, and all 8 seeds must differ, so
  // repeated draws for the same device do not repeat.
  for (int32_t i = 0; i < 8; ++i) seen.insert(draw_matrix_seed(i % 2, i % 2, 2));
  EXPECT_EQ(seen.size(), 8u);
}

TEST(DeviceLogin, SubstitutionTable) {
  struct Row {
    const char* login;
    int32_t device;
    int32_t index;
    const char* expected;
  };
  // {index} and {device} are replaced wherever they occur. A login with neither, even an empty
  // one, gets .gpu and the device appended, and an unclosed {device counts as neither.
  const Row rows[] = {
      {"tvn1addr.rig{index}", 5, 1, "tvn1addr.rig1"},
      {"tvn1addr.rig{device}", 5, 1, "tvn1addr.rig5"},
      {"tvn1addr", 5, 1, "tvn1addr.gpu5"},
      {"tvn1addr", 2, 0, "tvn1addr.gpu2"},
      {"", 3, 0, ".gpu3"},
      {"{device}-{index}-{device}", 7, 2, "7-2-7"},
      {"w{index}{index}", 0, 9, "w99"},
      {"{device", 4, 0, "{device.gpu4"},
  };
  for (const Row& row : rows) EXPECT_EQ(device_login(row.login, row.device, row.index), row.expected) << row.login;
}

TEST(DeviceLogin, ReplaceAllResumesAfterTheReplacement) {
  std::string s = "aXa";
  // Replacing a with aa must resume after the inserted text, or each new a would be replaced again
  // without end; an empty pattern leaves the string unchanged.
  replace_all(s, "a", "aa");
  EXPECT_EQ(s, "aaXaa");
  s = "abc";
  replace_all(s, "", "zz");
  EXPECT_EQ(s, "abc");
}

TEST(DevicePassword, LoggedRedactedKeepingDifficulties) {
  EXPECT_EQ(per_device_password_line("x;d=2000"), "per_device_pool_password=\"***;d=2000\"");
  // Fields are split at semicolons: d= fields are kept, every other field becomes ***, and empty
  // fields stay empty, as ;d=1; shows.
  EXPECT_EQ(redacted_password("secret;d=5;token=abc"), "***;d=5;***");
  EXPECT_EQ(redacted_password("d=7"), "d=7");
  EXPECT_EQ(redacted_password(";d=1;"), ";d=1;");
  EXPECT_EQ(redacted_password("hunter2"), "***");
}

// A d= value is shown only when it is one number through its end: text in its
// place or after its number is the password's, and becomes d=***.
TEST(DevicePassword, DifficultyShownOnlyWhenTheWholeValueIsANumber) {
  struct Row {
    const char* password;
    const char* logged;
  };
  // Leading spaces, signs, exponents, hex floats, inf and nan are accepted as numbers. A trailing
  // space or any text left after the number hides the value.
  const Row rows[] = {
      {"Pw7;d=2000000", "***;d=2000000"},
      {"Pw7;d=s3cr3tZ", "***;d=***"},
      {"Pw7;d=2000000s3cr3tZ", "***;d=***"},
      {"d=5000abc;x", "d=***;***"},
      {"d=2000000 ", "d=***"},
      {"d=1e6;d=0x1p4;d=.5;d= 7;d=+3", "d=1e6;d=0x1p4;d=.5;d= 7;d=+3"},
      {"d=inf;d=nan", "d=inf;d=nan"},
      {"d=nan(s3cr3tZ)", "d=***"},  // strtod reads a NaN's payload, which is free text
      {"d=1e999", "d=***"},         // out of the double range: the parser refuses it
      {"d=1,2", "d=***"},           // a list left whole is no one number
      {"d=;d=", "d=;d="},           // an empty list entry shows nothing
      {"d=-", "d=***"},
  };
  for (const Row& row : rows) EXPECT_EQ(redacted_password(row.password), row.logged) << row.password;
  EXPECT_EQ(per_device_password_line("Pw7;d=s3cr3tZ"), "per_device_pool_password=\"***;d=***\"");
}

TEST(HopperGate, MinimumStaticDifficulty) {
  try {
    // Among these rows only the first argument 9 is refused; 8 and 12 pass the same or smaller d=
    // values, and a password without d= passes.
    check_hopper_difficulty(9, "x;d=500000", "--password");
    FAIL() << "no refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Hopper requires a minimum static difficulty of 1000000; got d=500000. Raise the d= value in "
                 "--stratum-password (e.g. ...;d=1000000) or omit d= to use pool vardiff.");
  }
  EXPECT_NO_THROW(check_hopper_difficulty(9, "x", "--password"));
  EXPECT_NO_THROW(check_hopper_difficulty(9, "d=1000000", "--password"));
  EXPECT_NO_THROW(check_hopper_difficulty(8, "x;d=500000", "--password"));
  EXPECT_NO_THROW(check_hopper_difficulty(12, "d=1", "--password"));
  // The first smaller value names itself, rounded to 0 decimals.
  EXPECT_THROW(
      {
        try {
          // 2000000 passes, then 999999.6 is refused even though its message, rounded to 0
          // decimals, reads 1000000.
          check_hopper_difficulty(9, "d=2000000;d=999999.6", "--password");
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("got d=1000000."), std::string::npos) << e.what();
          throw;
        }
      },
      std::runtime_error);
}

TEST(RunTuning, NumbersAsTheRunReadsThem) {
  struct Row {
    const char* value;
    uint32_t expected;
  };
  // Unset, empty or partly numeric values give the default 17. A leading space and a plus sign are
  // accepted, and 4294967297, which is 2^32 + 1, comes back as 1.
  const Row rows[] = {{nullptr, 17}, {"", 17}, {"abc", 17}, {"0", 0}, {"512", 512}, {"12x", 17}, {" +12", 12},
                      {"4294967297", 1}};
  for (const Row& row : rows) {
    ScopedEnv env("TOVIN_TEST_NUMBER", row.value);
    EXPECT_EQ(env_run_number("TOVIN_TEST_NUMBER", 17), row.expected) << (row.value ? row.value : "(unset)");
  }
}

TEST(RunTuning, IncrementalSwitches) {
  {
    ScopedEnv h("TOVIN_INCREMENTAL_HASH", nullptr);
    // With the variable unset and these arguments, hash and keycheck are on and verify is off;
    // changing any one argument, as the next three calls do, turns hash off.
    const IncrementalSwitches s = read_incremental_switches(true, 256, 4, 256);
    EXPECT_TRUE(s.hash);
    EXPECT_TRUE(s.keycheck);
    EXPECT_FALSE(s.verify);
    EXPECT_FALSE(read_incremental_switches(false, 256, 4, 256).hash);  // Hopper only
    EXPECT_FALSE(read_incremental_switches(true, 512, 4, 256).hash);   // the subroot tuning only
    EXPECT_FALSE(read_incremental_switches(true, 256, 3, 256).hash);
  }
  {
    ScopedEnv h("TOVIN_INCREMENTAL_HASH", "0");
    EXPECT_FALSE(read_incremental_switches(true, 256, 4, 256).hash);
  }
  {
    // Values other than 0 switch on, as 7 and 3 show, and KEYCHECK=0 turns keycheck off while hash
    // stays on.
    ScopedEnv h("TOVIN_INCREMENTAL_HASH", "7");
    ScopedEnv k("TOVIN_INCREMENTAL_KEYCHECK", "0");
    ScopedEnv v("TOVIN_INCREMENTAL_VERIFY", "3");
    const IncrementalSwitches s = read_incremental_switches(true, 256, 4, 256);
    EXPECT_TRUE(s.hash);
    EXPECT_FALSE(s.keycheck);
    EXPECT_TRUE(s.verify);
  }
}

TEST(RunTuning, PrepOverlapModes) {
  struct Row {
    const char* mode;
    bool overlap_prep;
    int32_t prep;
    bool priority;
    const char* word;
  };
  // Modes match case-sensitively, and unknown ones give overlap 0 and the word serialized_prep.
  // fastest gives 5 only when overlap_prep is set, and the word differs from the mode only for
  // priority-overlap.
  const Row rows[] = {
      {"overlap-setup", false, 1, false, "overlap-setup"},
      {"overlap-fill", false, 2, false, "overlap-fill"},
      {"overlap-hash", false, 3, false, "overlap-hash"},
      {"overlap-noise", false, 4, false, "overlap-noise"},
      {"overlap-all", false, 5, false, "overlap-all"},
      {"priority-overlap", false, 5, true, "priority_overlap"},
      {"fastest", true, 5, false, "fastest"},
      {"fastest", false, 0, false, "serialized_prep"},
      {"Overlap-All", false, 0, false, "serialized_prep"},
  };
  for (const Row& row : rows) {
    const PrepOverlap p = prep_overlap_for_mode(row.mode, row.overlap_prep);
    EXPECT_EQ(p.prep_overlap, row.prep) << row.mode;
    EXPECT_EQ(p.priority_overlap, row.priority) << row.mode;
    EXPECT_EQ(b200_pipeline_mode_word(p), row.word) << row.mode;
  }
}

TEST(RunTuning, PrepOverlapReadsTheEnvironmentOnlyOnB200) {
  ScopedEnv mode("TOVIN_B200_PIPELINE_MODE", "something-else");
  // A non-B200 backend ignores the variable and gets overlap 5, while B200 with an unknown mode
  // gets 0.
  const PrepOverlap other = read_prep_overlap(ampere_sm8x_backend);
  EXPECT_EQ(other.prep_overlap, 5);
  EXPECT_FALSE(other.priority_overlap);
  EXPECT_EQ(read_prep_overlap(blackwell_b200_sm100_backend).prep_overlap, 0);
  {
    ScopedEnv unset("TOVIN_B200_PIPELINE_MODE", nullptr);
    EXPECT_EQ(read_prep_overlap(blackwell_b200_sm100_backend).prep_overlap, 4);  // "overlap-noise"
  }
  // With TOVIN_B200_OVERLAP_PREP set, the same unknown mode gives B200 overlap 5.
  ScopedEnv sw("TOVIN_B200_OVERLAP_PREP", "yes");
  ScopedEnv mode2("TOVIN_B200_PIPELINE_MODE", "something-else");
  EXPECT_EQ(read_prep_overlap(blackwell_b200_sm100_backend).prep_overlap, 5);
}

}  // namespace
}  // namespace korvane
