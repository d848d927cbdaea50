/*
 * Tests configure_primary_contexts against a scripted driver. fake_api fills a CudaDriverApi with
 * functions that read their results from the FakeDriver that the global fake points at, and that
 * append each call's text to its calls list. configure points fake at the test's driver and runs
 * the function with stdout and stderr captured. It turns a thrown runtime_error into
 * Outcome::error, then clears fake. The tests compare the exact call order, the log lines and the
 * thrown text.
 */
#include "driver/primary_contexts.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {
namespace {

// A scripted driver: per device its primary-context state and the result of
// setting flags; every call is recorded.
struct FakeDevice {
  CUresult get_state = CUDA_SUCCESS;
  unsigned int flags = 0;
  int active = 0;
  CUresult set_flags = CUDA_SUCCESS;
};

struct FakeDriver {
  CUresult init = CUDA_SUCCESS;
  std::map<int, FakeDevice> devices;
  // Each driver call appends its name and arguments here, so a test can assert both which calls
  // happen and in what order.
  std::vector<std::string> calls;
};
// Set only while configure runs; the fake functions dereference it unchecked, so they must not be
// called outside configure.
FakeDriver* fake = nullptr;

CUresult fake_init(unsigned int flags) {
  fake->calls.push_back("cuInit(" + std::to_string(flags) + ")");
  return fake->init;
}
CUresult fake_device_get(CUdevice* device, int ordinal) {
  fake->calls.push_back("cuDeviceGet(" + std::to_string(ordinal) + ")");
  // An ordinal missing from devices fails as an invalid device, as ordinal 7 does in
  // DriverFailuresThrow.
  if (fake->devices.count(ordinal) == 0) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal + 100;  // a handle distinct from the ordinal
  return CUDA_SUCCESS;
}
CUresult fake_get_state(CUdevice device, unsigned int* flags, int* active) {
  // Subtracting 100 turns the handle back into its ordinal; at() throws on an unknown handle.
  const FakeDevice& d = fake->devices.at(device - 100);
  fake->calls.push_back("cuDevicePrimaryCtxGetState(" + std::to_string(device) + ")");
  if (d.get_state != CUDA_SUCCESS) return d.get_state;
  *flags = d.flags;
  *active = d.active;
  return CUDA_SUCCESS;
}
CUresult fake_set_flags(CUdevice device, unsigned int flags) {
  fake->calls.push_back("cuDevicePrimaryCtxSetFlags(" + std::to_string(device) + "," + std::to_string(flags) + ")");
  return fake->devices.at(device - 100).set_flags;
}
// Names only two codes; any other code makes the lookup fail, and DriverFailuresThrow then expects
// the bare text CUDA_ERROR.
CUresult fake_error_name(CUresult error, const char** text) {
  if (error == CUDA_ERROR_INVALID_DEVICE) {
    *text = "CUDA_ERROR_INVALID_DEVICE";
    return CUDA_SUCCESS;
  }
  if (error == CUDA_ERROR_NO_DEVICE) {
    *text = "CUDA_ERROR_NO_DEVICE";
    return CUDA_SUCCESS;
  }
  return CUDA_ERROR_INVALID_VALUE;  // a code the driver does not know
}
// Only INVALID_DEVICE has a description, so the expected cuInit message for NO_DEVICE ends at the
// name.
CUresult fake_error_string(CUresult error, const char** text) {
  if (error == CUDA_ERROR_INVALID_DEVICE) {
    *text = "invalid device ordinal";
    return CUDA_SUCCESS;
  }
  return CUDA_ERROR_INVALID_VALUE;
}

CudaDriverApi fake_api() {
  CudaDriverApi api;
  api.cuInit = fake_init;
  api.cuDeviceGet = fake_device_get;
  api.cuDevicePrimaryCtxGetState = fake_get_state;
  api.cuDevicePrimaryCtxSetFlags = fake_set_flags;
  api.cuGetErrorName = fake_error_name;
  api.cuGetErrorString = fake_error_string;
  return api;
}

struct Outcome {
  std::string out;
  std::string err;
  std::string error;  // what was thrown, if anything
};

Outcome configure(FakeDriver& driver, std::vector<int32_t> devices, bool spin) {
  fake = &driver;
  Config config;
  config.devices = std::move(devices);
  config.cuda_schedule_spin = spin;
  Outcome run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    configure_primary_contexts(config, fake_api());
  } catch (const std::runtime_error& e) {
    run.error = e.what();
  }
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  fake = nullptr;
  return run;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Inactive contexts (also those whose state cannot be read) get the requested
// flag; active ones keep theirs, with a warning when they differ.
TEST(PrimaryContexts, SetsInactiveContextsAndWarnsAboutActiveOnes) {
  FakeDriver driver;
  driver.devices[0] = {};                                              // inactive
  driver.devices[1] = {CUDA_SUCCESS, 0x0, 1};                          // active, auto scheduling
  driver.devices[2] = {CUDA_SUCCESS, 0x14, 1};                         // active, blocking-sync (+ other bits)
  driver.devices[3] = {CUDA_ERROR_INVALID_CONTEXT, 0, 0};              // state unreadable
  driver.devices[4] = {CUDA_SUCCESS, 0, 0, static_cast<CUresult>(708)};  // became active meanwhile
  const Outcome run = configure(driver, {0, 1, 2, 3, 4}, false);
  EXPECT_EQ(run.error, "");
  // cuInit runs once, then the devices follow in list order. A flag set follows the state read
  // only when the context is inactive or its state is unreadable, so devices 1 and 2 get none.
  const std::vector<std::string> calls = {
      "cuInit(0)",
      "cuDeviceGet(0)", "cuDevicePrimaryCtxGetState(100)", "cuDevicePrimaryCtxSetFlags(100,4)",
      "cuDeviceGet(1)", "cuDevicePrimaryCtxGetState(101)",
      "cuDeviceGet(2)", "cuDevicePrimaryCtxGetState(102)",
      "cuDeviceGet(3)", "cuDevicePrimaryCtxGetState(103)", "cuDevicePrimaryCtxSetFlags(103,4)",
      "cuDeviceGet(4)", "cuDevicePrimaryCtxGetState(104)", "cuDevicePrimaryCtxSetFlags(104,4)",
  };
  EXPECT_EQ(driver.calls, calls);
  // With spin off the requested flags are 0x4; device 1's 0x0 differs, so it is warned about and
  // left unchanged.
  EXPECT_TRUE(has(run.err, " level=WARN ver=1.8.3 gpu=system component=cuda primary_context_already_active device=1 "
                           "current_flags=0x0 requested_flags=0x4 action=restart_process_to_change\n"))
      << run.err;
  // Device 2's 0x14 contains the requested 0x4, and no warning is expected, so the other bits do
  // not count as a difference.
  EXPECT_FALSE(has(run.err, "device=2")) << run.err;
  // Device 4's failing flag set is logged as a warning and not thrown, unlike the codes in
  // DriverFailuresThrow.
  EXPECT_TRUE(has(run.err, " level=WARN ver=1.8.3 gpu=system component=cuda primary_context_became_active device=4\n"))
      << run.err;
  EXPECT_TRUE(has(run.out, " level=INFO ver=1.8.3 gpu=system component=cuda scheduling=blocking-sync\n")) << run.out;
}

TEST(PrimaryContexts, SpinRequestsFlagOne) {
  FakeDriver driver;
  driver.devices[0] = {};
  driver.devices[1] = {CUDA_SUCCESS, 0x4, 1};
  // The order {1, 0} puts device 0 last, so the final call shows that the list order is kept and
  // that spin requests flag 1.
  const Outcome run = configure(driver, {1, 0}, true);
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(has(driver.calls.back(), "cuDevicePrimaryCtxSetFlags(100,1)"));
  EXPECT_TRUE(has(run.err, "primary_context_already_active device=1 current_flags=0x4 requested_flags=0x1 "))
      << run.err;
  EXPECT_TRUE(has(run.out, "component=cuda scheduling=spin\n")) << run.out;
}

// Failures of cuInit, cuDeviceGet and the flag set throw the driver-API check's
// text; no scheduling line follows.
TEST(PrimaryContexts, DriverFailuresThrow) {
  struct Case {
    CUresult init;
    std::vector<int32_t> devices;
    CUresult set_flags;
    std::string error;
  };
  // Each case fails at a different step. The thrown text is the call name, the error name and,
  // when the fake has one, the description.
  const Case cases[] = {
      {CUDA_ERROR_NO_DEVICE, {0}, CUDA_SUCCESS, "cuInit: CUDA_ERROR_NO_DEVICE"},
      {CUDA_SUCCESS, {7}, CUDA_SUCCESS, "cuDeviceGet: CUDA_ERROR_INVALID_DEVICE: invalid device ordinal"},
      {CUDA_SUCCESS, {0}, CUDA_ERROR_INVALID_DEVICE,
       "cuDevicePrimaryCtxSetFlags: CUDA_ERROR_INVALID_DEVICE: invalid device ordinal"},
      // A code the driver has no name for.
      {CUDA_SUCCESS, {0}, static_cast<CUresult>(12345), "cuDevicePrimaryCtxSetFlags: CUDA_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeDriver driver;
    driver.init = c.init;
    driver.devices[0] = {CUDA_SUCCESS, 0, 0, c.set_flags};
    const Outcome run = configure(driver, c.devices, false);
    EXPECT_EQ(run.error, c.error);
    EXPECT_FALSE(has(run.out, "scheduling=")) << run.out;
  }
}

}  // namespace
}  // namespace korvane
