// The tuning reader and every refusal of the tensor hash, all made before any
// CUDA call: these run in both trees, with or without a device.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "csrc/tensor_hash/tensor_hash_args.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "support/scoped_env.h"
#include "support/thrown_text.h"

namespace korvane {
namespace {

using test::ScopedEnv;
using test_support::thrown_text;

TEST(TensorHashTuning, ReadFromTheEnvironmentAsWholeNumbers) {
  struct Case {
    std::optional<std::string> text;
    std::optional<uint32_t> value;  // none: the variable's default
    bool refused = false;           // out of 0 .. 2^32 - 1: refused, quoting the text as typed
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"128", 128},
      {" +512", 512},
      {" +512x", std::nullopt},
      {"512 ", std::nullopt},
      {"7", 7},
      {"4294967295", 4294967295u},  // in range: left for the check
      {"-1", std::nullopt, true},
      {" -256", std::nullopt, true},
      {"4294967296", std::nullopt, true},
      {"4294967552", std::nullopt, true},  // 2^32 + 256 must not run as 256
      {"99999999999999999999999", std::nullopt, true},
      {"-99999999999999999999999", std::nullopt, true},
  };
  struct Variable {
    const char* name;
    uint32_t fallback;
    std::string head;
    std::string tail;
  };
  const Variable variables[] = {
      {"TOVIN_HASH_THREADS", 256, "Unsupported threads_per_block: ", ". Supported values are: 128, 256, 512"},
      {"TOVIN_HASH_STAGES", 4, "Unsupported num_stages: ", ". Supported values are: 2, 3, 4"},
      {"TOVIN_HASH_LEAVES", 256, "Unsupported leaves_per_mt_block: ", ". Supported values are: 256, 512, 1024"},
  };
  for (const bool tma_path : {true, false}) {
    for (int v = 0; v < 3; ++v) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(variables[v].name) + "=" + c.text.value_or("(unset)") +
                     (tma_path ? " tma path" : " direct path"));
        ScopedEnv threads(variables[0].name, std::nullopt);
        ScopedEnv stages(variables[1].name, std::nullopt);
        ScopedEnv leaves(variables[2].name, std::nullopt);
        ScopedEnv tested(variables[v].name, c.text);
        // The stages are read only on the TMA path: elsewhere nothing of them is looked at.
        const bool read = v != 1 || tma_path;
        if (c.refused && read) {
          EXPECT_EQ(thrown_text([&] { (void)read_tensor_hash_tuning(tma_path); }),
                    variables[v].head + *c.text + variables[v].tail);
          continue;
        }
        const TensorHashTuning t = read_tensor_hash_tuning(tma_path);
        const uint32_t got[] = {t.threads_per_block, t.num_stages, t.leaves_per_mt_block};
        for (int other = 0; other < 3; ++other) {
          const uint32_t want =
              other == v && read ? c.value.value_or(variables[v].fallback) : variables[other].fallback;
          EXPECT_EQ(got[other], want) << variables[other].name;
        }
      }
    }
  }
}

// Refusals in their order: threads_per_block, leaves_per_mt_block, then on the
// TMA path num_stages; nothing is looked at before the tuning.
TEST(TensorHashTuning, RefusalTextsAndOrder) {
  struct Case {
    TensorHashTuning tuning;
    int major;
    const char* text;
  };
  const char* threads100 = "Unsupported threads_per_block: 100. Supported values are: 128, 256, 512";
  const char* leaves100 = "Unsupported leaves_per_mt_block: 100. Supported values are: 256, 512, 1024";
  const Case cases[] = {
      {{100, 4, 100}, 9, threads100},
      {{100, 7, 100}, 8, threads100},
      {{0, 4, 256}, 8, "Unsupported threads_per_block: 0. Supported values are: 128, 256, 512"},
      {{256, 4, 100}, 8, leaves100},
      {{512, 9, 100}, 10, leaves100},
      {{128, 4, 2048}, 11, "Unsupported leaves_per_mt_block: 2048. Supported values are: 256, 512, 1024"},
      {{256, 7, 256}, 9, "Unsupported num_stages: 7. Supported values are: 2, 3, 4"},
      {{256, 1, 1024}, 11, "Unsupported num_stages: 1. Supported values are: 2, 3, 4"},
      {{256, 4294967295u, 512}, 10, "Unsupported num_stages: 4294967295. Supported values are: 2, 3, 4"},
  };
  for (const Case& c : cases) {
    cudaDeviceProp prop{};
    prop.major = c.major;
    EXPECT_EQ(thrown_text([&] { merkle_root(nullptr, 1024, nullptr, nullptr, 1, c.tuning, nullptr, &prop, nullptr); }),
              c.text)
        << "compute capability " << c.major;
  }
  // The direct path does not read num_stages.
  EXPECT_NO_THROW(check_tensor_hash_tuning({256, 7, 256}, false));
  EXPECT_THROW(check_tensor_hash_tuning({256, 7, 256}, true), std::runtime_error);
}

TEST(TensorHashArgs, LengthGroupCountAndAlignment) {
  const auto* aligned = reinterpret_cast<const uint8_t*>(uintptr_t{4096});
  const std::string length_tail = ". Supported lengths are 1 to 4294967295 bytes";
  EXPECT_EQ(thrown_text([&] { check_hash_shape(aligned, 0, 0, 256); }),
            "Unsupported tensor hash length: 0" + length_tail);
  // 4 GiB and more would wrap in the 32-bit length: refused, never truncated.
  EXPECT_EQ(thrown_text([&] { check_hash_shape(aligned, 0x100000000ull, 16384, 256); }),
            "Unsupported tensor hash length: 4294967296" + length_tail);
  EXPECT_EQ(thrown_text([&] { check_hash_shape(aligned, 3ull << 32, 16384, 256); }),
            "Unsupported tensor hash length: 12884901888" + length_tail);
  const HashShape largest = check_hash_shape(aligned, 0xFFFFFFFFull, 16384, 256);
  EXPECT_EQ(largest.len, 0xFFFFFFFFu);
  EXPECT_EQ(largest.chunks, 4194304u);
  EXPECT_EQ(largest.groups, 16384u);
  EXPECT_EQ(thrown_text([&] { check_hash_shape(aligned, 257 * 1024, 1, 256); }),
            "tensor hash group count 1 does not match 263168 bytes in groups of 256 chunks (expected 2)");
  EXPECT_EQ(thrown_text([&] { check_hash_shape(aligned + 8, 1024, 1, 256); }),
            "tensor hash data must be 16-byte aligned");

  EXPECT_EQ(thrown_text([&] { check_group_shape(aligned, 262145); }),
            "Unsupported group subroot length: 262145. Supported lengths are 1 to 262144 bytes");
  EXPECT_EQ(check_group_shape(aligned, 262144).chunks, 256u);

  EXPECT_EQ(thrown_text([] { check_incremental_groups(1); }),
            "incremental root needs 2 to 65536 group subroots, got 1");
  EXPECT_EQ(thrown_text([] { check_incremental_groups(65537); }),
            "incremental root needs 2 to 65536 group subroots, got 65537");
  EXPECT_NO_THROW(check_incremental_groups(65536));
}

TEST(TensorHashArgs, GroupCountsAndPaths) {
  EXPECT_EQ(tensor_hash_group_count(1, 256), 1u);
  EXPECT_EQ(tensor_hash_group_count(262144, 256), 1u);
  EXPECT_EQ(tensor_hash_group_count(262145, 256), 2u);
  EXPECT_EQ(tensor_hash_group_count(131072ull * 4096, 128), 4096u);
  EXPECT_EQ(tensor_hash_root_buffer_bytes(131072ull * 4096, 512), 1024u * 32);
  for (int major : {7, 8, 12, -1}) EXPECT_FALSE(tensor_hash_uses_tma(major)) << major;
  for (int major : {9, 10, 11}) EXPECT_TRUE(tensor_hash_uses_tma(major)) << major;
}

// Refusals through the entry points, before anything is queued.
TEST(TensorHashArgs, EntryPointsRefuseBeforeQueueing) {
  cudaDeviceProp prop{};
  prop.major = 8;
  EXPECT_EQ(
      thrown_text([&] { merkle_root(nullptr, 0x100000000ull, nullptr, nullptr, 16384, {}, nullptr, &prop, nullptr); }),
      "Unsupported tensor hash length: 4294967296. Supported lengths are 1 to 4294967295 bytes");
  EXPECT_EQ(thrown_text([&] { incremental_merkle_root(nullptr, 1, nullptr, nullptr, nullptr, nullptr); }),
            "incremental root needs 2 to 65536 group subroots, got 1");
  EXPECT_EQ(thrown_text([&] { merkle_group_subroot(nullptr, 262145, nullptr, nullptr, &prop, nullptr); }),
            "Unsupported group subroot length: 262145. Supported lengths are 1 to 262144 bytes");
  EXPECT_EQ(thrown_text([&] {
              merkle_root_with_subroots(nullptr, 262145, nullptr, nullptr, 1, nullptr, nullptr, &prop, nullptr);
            }),
            "tensor hash group count 1 does not match 262145 bytes in groups of 256 chunks (expected 2)");
}

}  // namespace
}  // namespace korvane
