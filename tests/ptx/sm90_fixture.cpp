// Every compute-capability-9.0 kernel test runs with blocks in grid order and reversed.

#include "ptx/sm90_fixture.h"

namespace korvane::ptx_test {

KORVANE_BLOCK_ORDERS(Sm90KernelTest);

}  // namespace korvane::ptx_test
