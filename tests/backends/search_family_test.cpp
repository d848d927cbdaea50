// The candidate family a backend mines against the one a device's job key names.
#include "backends/search_family.h"

#include "app/config.h"
#include "backends/backend_selection.h"
#include "backends/backend_tables.h"
#include "device_cases.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Every device keeps the backend the automatic selection gives it.
TEST(SearchFamily, AutomaticSelectionMinesTheKeyedFamily) {
  for (const testing_devices::DeviceCase& d : testing_devices::kDeviceCases) {
    const cudaDeviceProp props = testing_devices::make_props(d.major, d.minor, d.sms, d.name, d.memory);
    const MiningBackend* backend = select_mining_backend(Config{}, props);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend_family_refusal(*backend, d.major, d.minor), "") << d.name << " " << backend->name;
  }
}

TEST(SearchFamily, ForcedPairings) {
  struct Case {
    const MiningBackend* backend;
    int major, minor;
    bool refused;
  };
  const Case cases[] = {
      {&blackwell_sm120_backend, 9, 0, true},   // 8 x 16 sub-tiles under a default key
      {&blackwell_sm120_backend, 8, 6, true},
      {&blackwell_native_sm120_backend, 9, 0, true},
      {&ada_sm89_backend, 12, 0, true},         // 2 x 64 candidates under a compute-capability-12 key
      {&ampere_sm8x_backend, 12, 0, true},
      {&volta_sm70_backend, 12, 1, true},
      {&hopper_sm90_backend, 12, 0, true},
      {&blackwell_sm120_backend, 12, 0, false},
      {&blackwell_sm120_backend, 12, 1, false},
      {&hopper_sm90_backend, 9, 0, false},
      {&hopper_sm90_backend, 8, 9, false},      // the key follows the Hopper table off 9.x too
      {&ada_sm89_backend, 9, 0, false},
      {&cmp170hx_scalar_int_backend, 8, 6, false},
      {&blackwell_b200_sm100_backend, 12, 0, false},  // no search: it ends the process on its own
      {&blackwell_b300_sm103_backend, 9, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backend_family_refusal(*c.backend, c.major, c.minor).empty(), !c.refused)
        << c.backend->name << " on " << c.major << "." << c.minor;
  }
  EXPECT_EQ(backend_family_refusal(blackwell_sm120_backend, 9, 0),
            "blackwell_sm120 mines the compute-capability-12 candidate family, but on a compute capability 9.0 "
            "device the job key and the proofs name the default family, so the pool would reject every share: "
            "remove --force-backend (HEADLESS_MINER_FORCE_BACKEND) to mine with the device's own backend");
  EXPECT_EQ(backend_family_refusal(ada_sm89_backend, 12, 0).rfind(
                "ada_sm89 mines the default candidate family, but on a compute capability 12.0 device the job key "
                "and the proofs name the compute-capability-12 family",
                0),
            0u);
}

}  // namespace
}  // namespace korvane
