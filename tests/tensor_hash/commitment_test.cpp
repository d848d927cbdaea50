// The commitment seeds against the host hasher of the BLAKE3 library.

#include <blake3.h>
#include <gtest/gtest.h>

#include "csrc/tensor_hash/tensor_hash_host.h"
#include "device_test.h"
#include "reference.h"

namespace korvane {
namespace {

using test::DeviceBytes;

Hash32 host_blake3(const Hash32& first, const Hash32& second) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, first.data(), first.size());
  blake3_hasher_update(&hasher, second.data(), second.size());
  Hash32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

class Commitment : public test::TensorHashDeviceTest {
 protected:
  struct Seeds {
    Hash32 a;
    Hash32 b;
  };

  Seeds device_seeds(const Hash32& root_a, const Hash32& root_b, const Hash32& job_key) {
    const DeviceBytes d_a(root_a), d_b(root_b), d_key(job_key), d_seed_a(32), d_seed_b(32);
    commitment_hash(d_a.get(), d_b.get(), d_key.get(), d_seed_a.get(), d_seed_b.get(), nullptr);
    sync();
    return {test::hash_at(d_seed_a), test::hash_at(d_seed_b)};
  }
};

TEST_F(Commitment, SeedsAreBlake3OfKeyAndRoots) {
  const struct {
    Hash32 root_a, root_b, job_key;
  } cases[] = {
      {test::counting_hash(0x00), test::counting_hash(0x20), test::counting_hash(0x40)},
      {test::counting_hash(0x90), test::counting_hash(0x90), test::counting_hash(0x40)},  // equal roots
      {test::counting_hash(0x90), test::counting_hash(0x90), test::counting_hash(0x41)},  // another key
      {Hash32{}, Hash32{}, Hash32{}},
  };
  for (const auto& c : cases) {
    const Seeds seeds = device_seeds(c.root_a, c.root_b, c.job_key);
    const Hash32 b_seed = host_blake3(c.job_key, c.root_b);
    EXPECT_EQ(seeds.b, b_seed);
    EXPECT_EQ(seeds.a, host_blake3(b_seed, c.root_a));
    EXPECT_NE(seeds.a, seeds.b);
  }
  const Seeds one = device_seeds(cases[1].root_a, cases[1].root_b, cases[1].job_key);
  const Seeds other_key = device_seeds(cases[2].root_a, cases[2].root_b, cases[2].job_key);
  EXPECT_NE(one.a, other_key.a);
  EXPECT_NE(one.b, other_key.b);
}

}  // namespace
}  // namespace korvane
