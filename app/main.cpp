#include "app/version.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("korvane %s\n", korvane::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "korvane: mining is not built yet\n");
  return 1;
}
