// Loading the xk module on simulated devices: image choice, TOVIN_XK_CUBIN,
// the result codes, and the kernel names.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "proof/oracle.h"
#include "xk/xk_error_lines.h"
#include "xk/xk_images.h"
#include "xk/xk_module.h"
#include "support/cuda_elf.h"
#include "xk_sim_support.h"

namespace korvane {
namespace {

using test::ScopedEnv;
using xk_test::on_fresh_thread;
using xk_test::XkDevice;

TEST(XkImages, ChoiceByArchitectureThenRows) {
  struct Case {
    int major, minor;
    int64_t rows;
    std::optional<XkImage> image;
  };
  const Case cases[] = {
      {8, 9, 15104, XkImage::kSm89Large},   {8, 9, 32768, XkImage::kSm89Large},  {8, 9, 15103, XkImage::kSm89Medium},
      {8, 9, 10240, XkImage::kSm89Medium},  {8, 9, 10239, XkImage::kSm89Small},  {8, 9, 7680, XkImage::kSm89Small},
      {8, 9, 7679, XkImage::kSm89Smallest}, {8, 9, 256, XkImage::kSm89Smallest}, {8, 6, 256, XkImage::kSm86},
      {8, 7, 32768, XkImage::kSm86},        {12, 0, 256, XkImage::kSm120},       {12, 1, 15104, XkImage::kSm120},
      {8, 0, 15104, std::nullopt},          {9, 0, 15104, std::nullopt},         {7, 5, 15104, std::nullopt},
      {8, 8, 15104, std::nullopt},          {10, 0, 15104, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xk_image_for(c.major, c.minor, c.rows), c.image) << c.major << "." << c.minor << " rows " << c.rows;
  }
}

CUresult load_on(int major, int minor, const char* rows = "256") {
  XkDevice device(sim::device_spec(major, minor), std::string(rows), std::nullopt);
  CUresult result = CUDA_ERROR_UNKNOWN;
  on_fresh_thread([&] {
    CUmodule module = nullptr;
    result = xk_load_module(&module);
  });
  return result;
}

TEST(XkModule, ResultCodes) {
  test::TempDir dir;
  const std::string cubin = dir.write_file("image.cubin", test::cuda_elf_header(89));
  const std::string sm86 = dir.write_file("sm86.cubin", test::cuda_elf_header(86));
  const std::string header_only = dir.write_file("header.cubin", std::vector<uint8_t>{0x7f, 'E', 'L', 'F', 2, 1, 1, 0});
  const std::string empty = dir.write_file("empty.cubin", std::vector<uint8_t>{});
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::optional<std::string> file;  // TOVIN_XK_CUBIN
    int major, minor;
    CUresult expected;
  };
  const Case cases[] = {
      {std::nullopt, 8, 6, CUDA_SUCCESS},
      {std::nullopt, 8, 9, CUDA_SUCCESS},
      {std::nullopt, 12, 0, CUDA_SUCCESS},
      {std::nullopt, 9, 0, CUDA_ERROR_NO_BINARY_FOR_GPU},
      {cubin, 9, 0, CUDA_ERROR_NO_BINARY_FOR_GPU},  // the device test comes first
      {cubin, 7, 5, CUDA_ERROR_NO_BINARY_FOR_GPU},
      {cubin, 8, 9, CUDA_SUCCESS},
      {sm86, 8, 9, CUDA_SUCCESS},                      // same major, lower minor
      {cubin, 8, 6, CUDA_ERROR_NO_BINARY_FOR_GPU},     // a higher minor does not run
      {header_only, 8, 9, CUDA_ERROR_INVALID_IMAGE},  // no EM_CUDA machine
      {dir.path() + "/missing.cubin", 8, 9, CUDA_ERROR_FILE_NOT_FOUND},
      {dir.path(), 8, 9, CUDA_ERROR_FILE_NOT_FOUND},  // a directory
      {fifo, 8, 9, CUDA_ERROR_FILE_NOT_FOUND},        // a pipe: refused, never read
      {empty, 8, 9, CUDA_ERROR_INVALID_IMAGE},        // an empty image is no image
  };
  for (const Case& c : cases) {
    ScopedEnv file("TOVIN_XK_CUBIN", c.file);
    EXPECT_EQ(load_on(c.major, c.minor), c.expected) << c.file.value_or("(embedded)") << " on " << c.major << "."
                                                     << c.minor;
  }
  // No device: no current context.
  sim::ScopedState saved;
  sim::set_no_device(true);
  on_fresh_thread([] {
    CUmodule module = nullptr;
    EXPECT_EQ(xk_load_module(&module), CUDA_ERROR_INVALID_CONTEXT);
  });
}

TEST(XkModule, UnreadableFileIsNotFound) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::TempDir dir;
  const std::string file = dir.write_file("locked.cubin", std::vector<uint8_t>{0x7f, 'E', 'L', 'F'});
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  ScopedEnv cubin("TOVIN_XK_CUBIN", file);
  EXPECT_EQ(load_on(8, 9), CUDA_ERROR_FILE_NOT_FOUND);
}

// The loaded module holds the kernels xk_kfn names, and only the stem of its own image.
TEST(XkModule, KernelNamesOfTheLoadedImage) {
  struct Case {
    int major, minor;
    const char* stem;
    const char* other;
  };
  const Case cases[] = {{8, 6, "procstage", "blockproc"}, {8, 7, "procstage", "blockproc"},
                        {8, 9, "blockproc", "procstage"}, {12, 0, "blockproc", "procstage"}};
  for (const Case& c : cases) {
    XkDevice device(sim::device_spec(c.major, c.minor), std::string("256"), std::nullopt);
    on_fresh_thread([&] {
      CUmodule module = nullptr;
      ASSERT_EQ(xk_load_module(&module), CUDA_SUCCESS);
      for (int i : {0, 1, 3}) {
        const std::string name = xk_kfn(i);
        EXPECT_EQ(name, c.stem + std::to_string(i));
        CUfunction f = nullptr;
        EXPECT_EQ(xk_driver_call(&CudaDriverApi::cuModuleGetFunction, &f, module, name.c_str()), CUDA_SUCCESS);
        EXPECT_EQ(xk_driver_call(&CudaDriverApi::cuModuleGetFunction, &f, module,
                                 (c.other + std::to_string(i)).c_str()),
                  CUDA_ERROR_NOT_FOUND);
      }
      CUfunction f = nullptr;
      EXPECT_EQ(xk_driver_call(&CudaDriverApi::cuModuleGetFunction, &f, module, (c.stem + std::string("2")).c_str()),
                CUDA_ERROR_NOT_FOUND)
          << "kernel 2 is never launched and does not exist";
    });
  }
  sim::ScopedState saved;
  sim::set_no_device(true);
  on_fresh_thread([] { EXPECT_STREQ(xk_kfn(12), "blockproc12"); });
}

}  // namespace
}  // namespace korvane
