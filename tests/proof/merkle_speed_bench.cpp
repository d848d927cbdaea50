// Speed of the CPU Merkle root against b3sum on one thread.
//
// Hashes a 512 MiB matrix (default; first argument: size in MiB) with
// build_merkle_tree, writes the same bytes to a file and times
// `b3sum --keyed --num-threads 1` on it. Both roots must agree (two or more
// whole chunks: the tree root is the keyed hash). Prints the best of five
// alternating runs of each and ratio = b3sum seconds / our seconds (1.0 = the library's
// speed). Exit code 1 when the roots differ. Not part of the test suite.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "oracle.h"
#include "proof/merkle_tree.h"
#include "proof/test_operands.h"
#include "test_bytes.h"

namespace {

constexpr int kRuns = 5;

template <typename F>
double seconds_of(F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const uint64_t length = mib << 20;
  std::vector<uint8_t> data(length);
  fill_test_operand_a(data.data(), data.size());
  const Hash32 key = test::counting_key(0x20);

  test::TempDir dir;
  const std::string file = dir.write_file("matrix.bin", data);
  const std::string key_file = dir.write_file("key.bin", key);
  const std::string b3sum = "b3sum --keyed --num-threads 1 --no-names '" + file + "' < '" + key_file + "'";

  // Alternating runs, best of each, so load from elsewhere hits both alike.
  Hash32 root{};
  std::string theirs_hex;
  double ours = 1e300;
  double theirs = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    ours = std::min(ours, seconds_of([&] { root = build_merkle_tree(data, key).root(); }));
    theirs = std::min(theirs, seconds_of([&] { theirs_hex = test::run_command(b3sum); }));
  }
  theirs_hex = theirs_hex.substr(0, 64);

  const double gib = static_cast<double>(length) / static_cast<double>(1ull << 30);
  std::printf("merkle_speed bytes=%llu ours_seconds=%.4f ours_gib_s=%.3f b3sum_seconds=%.4f b3sum_gib_s=%.3f "
              "ratio=%.3f roots_match=%s\n",
              static_cast<unsigned long long>(length), ours, gib / ours, theirs, gib / theirs, theirs / ours,
              test::to_hex(root) == theirs_hex ? "true" : "false");
  return test::to_hex(root) == theirs_hex ? 0 : 1;
}
