#include "app/cuda_check.h"
#include "app/cuda_driver_api.h"
#include "app/cuda_owners.h"
#include "support/device.h"
#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvane {
namespace {

using test::device_usable;
using test_support::thrown_text;

TEST(CheckCuda, Texts) {
  EXPECT_NO_THROW(check_cuda(cudaSuccess, "never"));
  EXPECT_EQ(thrown_text([] { check_cuda(cudaErrorInvalidValue, "copy bench A to GPU"); }),
            std::string("copy bench A to GPU: ") + cudaGetErrorString(cudaErrorInvalidValue));
#if defined(KORVANE_CUDA_BUILD)
  EXPECT_EQ(thrown_text([] { check_cuda(cudaErrorMemoryAllocation, "cudaMalloc"); }), "cudaMalloc: out of memory");
  EXPECT_EQ(thrown_text([] { check_cuda(cudaErrorInvalidValue, "x"); }), "x: invalid argument");
#endif
}

TEST(StreamFactories, CarryTheLabelOrCreate) {
  using Factory = void (*)(cudaStream_t&, const char*);
  const std::pair<Factory, const char*> factories[] = {
      {create_stream, "create mining stream"},
      {create_high_priority_stream, "create aux stream"},
      {create_low_priority_stream, "create proof stream"},
  };
  for (const auto& [factory, label] : factories) {
    SCOPED_TRACE(label);
    cudaStream_t slot = nullptr;
    if (device_usable()) {
      factory(slot, label);
      EXPECT_NE(slot, nullptr);
      factory(slot, label);  // replaces the stream it held
      EXPECT_NE(slot, nullptr);
      cudaStreamDestroy(slot);
    } else {
      const std::string text = thrown_text([&] { factory(slot, label); });
      EXPECT_EQ(text.rfind(std::string(label) + ": ", 0), 0u) << text;
      EXPECT_EQ(slot, nullptr);
    }
  }
}

TEST(EventFactories, CarryTheLabelOrCreate) {
  for (bool blocking : {false, true}) {
    CudaEvent owner;
    const char* label = blocking ? "create pipe t_start" : "create setup event";
    SCOPED_TRACE(label);
    if (device_usable()) {
      (blocking ? create_blocking_event : create_event)(owner, label);
      EXPECT_NE(owner.get(), nullptr);
    } else {
      const std::string text = thrown_text([&] { (blocking ? create_blocking_event : create_event)(owner, label); });
      EXPECT_EQ(text.rfind(std::string(label) + ": ", 0), 0u) << text;
      EXPECT_EQ(owner.get(), nullptr);
    }
  }
}

TEST(DriverApi, TableOrOneClearError) {
  if (device_usable()) {
    const CudaDriverApi& api = cuda_driver_api();
    EXPECT_NE(api.cuInit, nullptr);
    EXPECT_NE(api.cuMemcpyHtoD, nullptr);
    EXPECT_EQ(&cuda_driver_api(), &api);
    return;
  }
  const std::string first = thrown_text([] { cuda_driver_api(); });
  EXPECT_EQ(first.rfind("CUDA driver API unavailable: ", 0), 0u) << first;
  EXPECT_EQ(thrown_text([] { cuda_driver_api(); }), first);  // decided once, reported alike
}

}  // namespace
}  // namespace korvane
