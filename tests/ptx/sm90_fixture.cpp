// Every compute-capability-9.0 kernel test runs with blocks in grid order and reversed.

#include "ptx/sm90_fixture.h"

namespace korvane::ptx_test {

INSTANTIATE_TEST_SUITE_P(BlockOrder, Sm90KernelTest, ::testing::Bool(), order_name);

}  // namespace korvane::ptx_test
