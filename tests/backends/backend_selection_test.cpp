#include "app/config.h"
#include "backends/backend_selection.h"
#include "backends/backend_tables.h"
#include "device_cases.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

using testing_devices::kGib;
using testing_devices::make_props;

constexpr const char* kRefusal =
    "HEADLESS_MINER_FORCE_BACKEND/--force-backend must be volta, turing, ampere, cmp170hx, cmp170hx-dp2a, "
    "cmp170hx-scalar, ada, hopper, blackwell, blackwell-native, blackwell-b200, or blackwell-b300";

// The selected table's name, or the refusal text.
std::string choose(const std::string& forced, const cudaDeviceProp& properties) {
  Config config;
  config.force_backend = forced;
  try {
    const MiningBackend* b = select_mining_backend(config, properties);
    if (b == nullptr) return "(null)";
    return b->name;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(BackendSelection, EveryForcedNameAndTheRefusal) {
  struct Case {
    const char* forced;
    const char* expected;
  };
  const Case cases[] = {
      {"volta", "volta_sm70"},
      {"turing", "turing_sm75"},
      {"ampere", "ampere_sm8x"},
      {"cmp170hx", "cmp170hx_sm80"},
      {"cmp170hx-dp2a", "cmp170hx_dp2a_int"},
      {"cmp170hx-scalar", "cmp170hx_scalar_int"},
      {"ada", "ada_sm89"},
      {"blackwell", "blackwell_sm120"},  // not the native backend that 12.x gets automatically
      {"hopper", "hopper_sm90"},
      {"blackwell-native", "blackwell_native_sm120"},
      {"blackwell-b200", "blackwell_b200_sm100"},
      {"blackwell_b200_sm100", "blackwell_b200_sm100"},
      {"blackwell-b300", "blackwell_b300_sm103"},
      {"blackwell_b300_sm103", "blackwell_b300_sm103"},
      {"Volta", kRefusal},
      {"VOLTA", kRefusal},
      {"volta_sm70", kRefusal},
      {"turing_sm75", kRefusal},
      {"blackwell_native_sm120", kRefusal},
      {"blackwell_sm120", kRefusal},
      {"cmp170hx_dp2a", kRefusal},
      {"blackwell-b100", kRefusal},
      {" volta", kRefusal},
      {"volta ", kRefusal},
      {"auto", kRefusal},
  };
  // A forced name is taken (or refused) whatever the device is.
  const cudaDeviceProp devices[] = {make_props(7, 0), make_props(12, 0), make_props(6, 1),
                                    make_props(8, 0, 70, "NVIDIA CMP 170HX", 8 * kGib)};
  for (const Case& c : cases) {
    for (const cudaDeviceProp& device : devices) {
      EXPECT_EQ(choose(c.forced, device), c.expected) << "forced=" << c.forced << " cc=" << device.major << "."
                                                      << device.minor;
    }
  }
}

TEST(BackendSelection, AutomaticChoiceByComputeCapability) {
  for (const testing_devices::DeviceCase& c : testing_devices::kDeviceCases) {
    EXPECT_EQ(choose("", make_props(c)), c.table)
        << c.major << "." << c.minor << " sms=" << c.sms << " name=" << c.name << " memory=" << c.memory;
  }
}

TEST(BackendSelection, AutomaticChoiceNeverPicksNameOnlyTables) {
  const std::set<std::string> name_only = {"blackwell_sm120", "cmp170hx_dp2a_int", "cmp170hx_scalar_int"};
  for (int major = 0; major <= 15; ++major) {
    for (int minor = 0; minor <= 9; ++minor) {
      for (int sms : {70, 108}) {
        for (const char* name : {"NVIDIA CMP 170HX", "NVIDIA Graphics Device", "X"}) {
          const std::string chosen = choose("", make_props(major, minor, sms, name, 8 * kGib));
          EXPECT_EQ(name_only.count(chosen), 0u) << major << "." << minor << " -> " << chosen;
        }
      }
    }
  }
}

TEST(BackendSelection, Cmp170hxRecognisedByName) {
  struct Case {
    const char* name;
    uint64_t memory;
    bool expected;
  };
  const Case cases[] = {
      {"NVIDIA CMP 170HX", 8 * kGib, true},
      {"170HX", 80 * kGib, true},
      {"CMP", 80 * kGib, true},
      {"NVIDIA CMP 90HX", 80 * kGib, true},
      {"cmp 170hx", 8 * kGib, false},  // case-sensitive
      {"NVIDIA Graphics Device", 8 * kGib, true},
      {"NVIDIA Graphics Device", 7 * kGib, true},
      {"NVIDIA Graphics Device", 12 * kGib, true},
      {"NVIDIA Graphics Device", 6 * kGib, false},
      {"NVIDIA Graphics Device", 13 * kGib, false},
      {"NVIDIA graphics device", 8 * kGib, false},
      {"NVIDIA A100-SXM4-40GB", 8 * kGib, false},
      {"CM", 8 * kGib, false},  // two characters or fewer: never
      {"", 8 * kGib, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_cmp170hx_device(make_props(8, 0, 70, c.name, c.memory)), c.expected) << c.name;
  }
}

TEST(BackendSelection, NameFillingTheWholeFieldIsReadSafely) {
  // The runtime may fill all 256 name bytes without a terminating NUL.
  cudaDeviceProp p = make_props(8, 0, 70, "", 40 * kGib);
  std::memset(p.name, 'A', sizeof(p.name));
  EXPECT_FALSE(is_cmp170hx_device(p));
  std::memcpy(p.name + sizeof(p.name) - 3, "CMP", 3);
  EXPECT_TRUE(is_cmp170hx_device(p));
}

}  // namespace
}  // namespace korvane
