// The Blackwell-native kernel handles per device (native_gemm_loader.h)
// against a recording driver: which image is loaded (embedded, or the file
// TOVIN_GEMM_CUBIN names), that a file which cannot be had whole records null
// without a word, that each device's first outcome stays, that two threads
// asking at once cause one load, and that the shared-memory attribute is set
// once per load with its failure ignored.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backends/native_gemm_cubin.h"
#include "backends/native_gemm_loader.h"
#include "backends/native_gemm_params.h"
#include "proof/oracle.h"
#include "support/scoped_env.h"

namespace korvane {
namespace {

// What the recording driver saw, and what it answers. One recorder at a time.
struct Recorder {
  std::atomic<int> loads{0};
  std::atomic<int> lookups{0};
  std::atomic<int> attributes{0};
  std::vector<uint8_t> first_bytes;  // of the last image loaded
  const void* last_image = nullptr;
  std::string symbol;
  CUfunction_attribute attribute{};
  int attribute_value = 0;
  CUresult load_result = CUDA_SUCCESS;
  CUresult lookup_result = CUDA_SUCCESS;
  CUresult attribute_result = CUDA_SUCCESS;
  int load_delay_ms = 0;
};
Recorder* recorder = nullptr;
int handle_storage = 0;

CUresult record_load(CUmodule* module, const void* image) {
  ++recorder->loads;
  if (recorder->load_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(recorder->load_delay_ms));
  recorder->last_image = image;
  const auto* bytes = static_cast<const uint8_t*>(image);
  recorder->first_bytes.assign(bytes, bytes + 8);
  *module = reinterpret_cast<CUmodule>(&handle_storage);
  return recorder->load_result;
}

CUresult record_lookup(CUfunction* function, CUmodule, const char* name) {
  ++recorder->lookups;
  recorder->symbol = name;
  *function = reinterpret_cast<CUfunction>(&handle_storage);
  return recorder->lookup_result;
}

CUresult record_attribute(CUfunction, CUfunction_attribute attribute, int value) {
  ++recorder->attributes;
  recorder->attribute = attribute;
  recorder->attribute_value = value;
  return recorder->attribute_result;
}

class NativeLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder = &rec; }
  void TearDown() override { recorder = nullptr; }
  NativeGemmFunctionCache make_cache() {
    return NativeGemmFunctionCache({record_load, record_lookup, record_attribute});
  }

  Recorder rec;
  test::TempDir dir;
};

const CUfunction kHandle = reinterpret_cast<CUfunction>(&handle_storage);

TEST_F(NativeLoaderTest, UnsetOrEmptyVariableLoadsTheEmbeddedImage) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    test::ScopedEnv cubin("TOVIN_GEMM_CUBIN", value);
    rec.loads = 0;
    NativeGemmFunctionCache cache = make_cache();
    EXPECT_EQ(cache.function_for(0), kHandle);
    EXPECT_EQ(rec.loads, 1);
    EXPECT_EQ(rec.last_image, native_gemm_cubin().data);
    EXPECT_EQ(rec.symbol, kNativeGemmKernelSymbol);
    EXPECT_EQ(rec.attribute, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES);
    EXPECT_EQ(rec.attribute_value, 98432);
  }
}

TEST_F(NativeLoaderTest, AFileTheVariableNamesIsLoadedInsteadReadOncePerDevice) {
  const std::vector<uint8_t> image = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0x41, 8, 0, 0, 0};
  test::ScopedEnv cubin("TOVIN_GEMM_CUBIN", dir.write_file("image.cubin", image));
  NativeGemmFunctionCache cache = make_cache();
  EXPECT_EQ(cache.function_for(0), kHandle);
  EXPECT_EQ(rec.first_bytes, std::vector<uint8_t>(image.begin(), image.begin() + 8));
  EXPECT_NE(rec.last_image, native_gemm_cubin().data);
  EXPECT_EQ(cache.function_for(0), kHandle);
  EXPECT_EQ(rec.loads, 1) << "a device's handle is loaded once";
  EXPECT_EQ(cache.function_for(1), kHandle);
  EXPECT_EQ(rec.loads, 2) << "every device loads its own";
}

// Files that cannot be had whole: null, nothing loaded, nothing printed.
TEST_F(NativeLoaderTest, AFileThatCannotBeHadWholeRecordsNullSilently) {
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = dir.write_file("empty.cubin", {});
  for (const std::string& path : {dir.path() + "/missing.cubin", dir.path(), fifo, empty}) {
    SCOPED_TRACE(path);
    test::ScopedEnv cubin("TOVIN_GEMM_CUBIN", path);
    NativeGemmFunctionCache cache = make_cache();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(cache.function_for(0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rec.loads, 0);
  }
}

TEST_F(NativeLoaderTest, AFailureStaysWithItsDeviceAndOtherDevicesTryTheirOwn) {
  const std::string path = dir.path() + "/later.cubin";
  test::ScopedEnv cubin("TOVIN_GEMM_CUBIN", path);
  NativeGemmFunctionCache cache = make_cache();
  EXPECT_EQ(cache.function_for(0), nullptr);
  dir.write_file("later.cubin", std::vector<uint8_t>{0x7f, 'E', 'L', 'F'});
  EXPECT_EQ(cache.function_for(1), kHandle) << "device 1 loads the file that exists now";
  EXPECT_EQ(cache.function_for(0), nullptr) << "device 0 keeps its first outcome";
  EXPECT_EQ(rec.loads, 1);
}

TEST_F(NativeLoaderTest, RefusedLoadOrMissingKernelRecordsNull) {
  rec.load_result = CUDA_ERROR_NO_BINARY_FOR_GPU;
  NativeGemmFunctionCache refused = make_cache();
  EXPECT_EQ(refused.function_for(0), nullptr);
  EXPECT_EQ(refused.function_for(0), nullptr);
  EXPECT_EQ(rec.loads, 1) << "a failed load is not retried";
  EXPECT_EQ(rec.lookups, 0);
  rec.load_result = CUDA_SUCCESS;
  rec.lookup_result = CUDA_ERROR_NOT_FOUND;
  NativeGemmFunctionCache missing = make_cache();
  EXPECT_EQ(missing.function_for(0), nullptr);
  EXPECT_EQ(rec.attributes, 0);
}

TEST_F(NativeLoaderTest, AttributeSetOnceAndItsFailureIgnored) {
  rec.attribute_result = CUDA_ERROR_INVALID_VALUE;
  NativeGemmFunctionCache cache = make_cache();
  EXPECT_EQ(cache.function_for(3), kHandle) << "the handle is kept although the attribute was refused";
  EXPECT_EQ(cache.function_for(3), kHandle);
  EXPECT_EQ(rec.attributes, 1);
}

TEST_F(NativeLoaderTest, TwoThreadsAskingAtOnceCauseOneLoad) {
  rec.load_delay_ms = 50;
  NativeGemmFunctionCache cache = make_cache();
  CUfunction got[2] = {};
  std::thread first([&] { got[0] = cache.function_for(0); });
  std::thread second([&] { got[1] = cache.function_for(0); });
  first.join();
  second.join();
  EXPECT_EQ(got[0], kHandle);
  EXPECT_EQ(got[1], kHandle);
  EXPECT_EQ(rec.loads, 1);
}

TEST_F(NativeLoaderTest, WithoutADriverEveryLoadRecordsNull) {
  NativeGemmFunctionCache cache({});
  EXPECT_EQ(cache.function_for(0), nullptr);
}

}  // namespace
}  // namespace korvane
