// Integer intrinsics of device code, against values worked out by hand from
// their definitions (bit layouts in the comments).
#include <gtest/gtest.h>

#include <cuda_runtime.h>

namespace {

TEST(SimIntrinsics, BitAndByteOperations) {
  // {y:x} bytes 0..7 = 00 11 22 33 44 55 66 77; selector nibbles pick bytes 0,1,4,5.
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x5410u), 0x55441100u);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x0123u), 0x00112233u);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0xfedcu), 0x77665544u) << "only 3 selector bits count";
  // Funnel shifts of {hi:lo} = 0x01234567_89ABCDEF.
  EXPECT_EQ(__funnelshift_l(0x89abcdefu, 0x01234567u, 8), 0x23456789u);
  EXPECT_EQ(__funnelshift_r(0x89abcdefu, 0x01234567u, 8), 0x6789abcdu);
  EXPECT_EQ(__funnelshift_l(0x89abcdefu, 0x01234567u, 40), 0x23456789u) << "wraps modulo 32";
  EXPECT_EQ(__funnelshift_lc(0x89abcdefu, 0x01234567u, 40), 0x89abcdefu) << "clamps to 32";
  EXPECT_EQ(__funnelshift_rc(0x89abcdefu, 0x01234567u, 40), 0x01234567u);
  EXPECT_EQ(__funnelshift_r(0x89abcdefu, 0x01234567u, 0), 0x89abcdefu);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_EQ(__brev(0x12345678u), 0x1e6a2c48u);
  EXPECT_EQ(__brevll(1ull), 0x8000000000000000ull);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__clz(-1), 0);
  EXPECT_EQ(__clzll(1ll), 63);
  EXPECT_EQ(__popc(0xf0f0u), 8);
  EXPECT_EQ(__popcll(~0ull), 64);
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(8), 4);
  EXPECT_EQ(__umulhi(0xffffffffu, 0xffffffffu), 0xfffffffeu);
  EXPECT_EQ(__umul64hi(1ull << 63, 4ull), 2ull);
  EXPECT_EQ(__mulhi(-2, 0x40000000), -1);
}

TEST(SimIntrinsics, PackedDotProducts) {
  // Signed bytes 4,3,2,1 times -1 each, plus 10.
  EXPECT_EQ(__dp4a(0x01020304, -1, 10), 0);
  // Unsigned: 0xff*2 + 0x01*3 + 0*4 + 0x80*5 = 510 + 3 + 640.
  EXPECT_EQ(__dp4a(0x8000'01ffu, 0x05040302u, 1u), 1154u);
  EXPECT_EQ(__dp4a(make_char4(-128, 127, -1, 2), make_char4(-128, -128, 5, 7), 0), 16384 - 16256 - 5 + 14);
  // a = halves {lo=-2, hi=3}; b bytes {0=4, 1=-5, 2=6, 3=-7}.
  const int a = static_cast<int>(0x0003fffeu);
  const int b = static_cast<int>(0xf906fb04u);
  EXPECT_EQ(__dp2a_lo(a, b, 100), 100 + (-2) * 4 + 3 * (-5));
  EXPECT_EQ(__dp2a_hi(a, b, 100), 100 + (-2) * 6 + 3 * (-7));
  EXPECT_EQ(__dp2a_lo(0x0003fffeu, 0xf906fb04u, 0u), 0xfffeu * 4u + 3u * 0xfbu);
  EXPECT_EQ(__dp4a(0x7f7f7f7f, 0x7f7f7f7f, 0x7fffffff), static_cast<int>(0x7fffffffu + 4u * 127u * 127u))
      << "wraps around";
}

TEST(SimIntrinsics, MinMaxOverloads) {
  EXPECT_EQ(min(3, -4), -4);
  EXPECT_EQ(max(3u, 7u), 7u);
  EXPECT_EQ(min(-1, 5u), 5u) << "mixed signedness compares unsigned, as in device code";
  EXPECT_EQ(max(2ll, -9ll), 2ll);
}

}  // namespace
