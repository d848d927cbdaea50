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

}  // namespace korvane::fuzz
