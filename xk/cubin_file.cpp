#include "xk/cubin_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

CUresult read_cubin_file(const char* path, std::vector<char>& image) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CUDA_ERROR_FILE_NOT_FOUND;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return CUDA_ERROR_FILE_NOT_FOUND;
  }
  const size_t size = static_cast<size_t>(info.st_size);
  image.assign(size + kCubinFilePadding, 0);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, image.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got < size ? CUDA_ERROR_INVALID_IMAGE : CUDA_SUCCESS;
}

}  // namespace korvane
