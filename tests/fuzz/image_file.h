#pragma once

// The image file of a loader target: one file in a folder of its own under
// /tmp, named by the loader's environment variable, rewritten with each input
// and removed at exit.

#include "fuzz_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvane::fuzz {

inline std::string& image_path() {
  static std::string path;
  return path;
}

// Creates the empty file and points `variable` at it; `folder_template` ends in XXXXXX.
inline void make_image_file(const char* variable, std::string folder_template) {
  FUZZ_CHECK(::mkdtemp(folder_template.data()) != nullptr);
  image_path() = folder_template + "/image.cubin";
  const int fd = ::open(image_path().c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  ::close(fd);
  ::setenv(variable, image_path().c_str(), 1);
  std::atexit([] {
    ::unlink(image_path().c_str());
    ::rmdir(image_path().substr(0, image_path().rfind('/')).c_str());
  });
}

inline void write_image(const uint8_t* data, size_t size) {
  const int fd = ::open(image_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// True when the file's bytes, followed by the loaders' zero padding, start
// with a cubin header a driver takes on a major.minor device: "\x7fELF",
// 64-bit little-endian, machine EM_CUDA (190), and an SM of that major at or
// below its minor (exactly it for sm_XXXa) in e_flags, bits 0-7 below ELF ABI
// version 8, bits 8-15 (0x8: sm_XXXa) from it on.
inline bool cuda_elf_for(const uint8_t* data, size_t size, int major, int minor) {
  uint8_t h[64] = {};
  for (size_t i = 0; i < size && i < sizeof h; ++i) h[i] = data[i];
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[4] != 2 || h[5] != 1) return false;
  if (h[18] != 190 || h[19] != 0) return false;
  const bool v2 = h[8] >= 8;
  const int sm = v2 ? h[49] : h[48];
  const bool specific = v2 && (h[48] & 0x8) != 0;
  if (sm < 10) return false;
  return specific ? sm == major * 10 + minor : sm / 10 == major && sm % 10 <= minor;
}

}  // namespace korvane::fuzz
