// Reports the xk gates of a fresh process, before and after it changes its own
// TOVIN_XK_OFF, so a test can show the switch is read once per process.
//
// usage: xk_gate_probe set|unset   (what to do to TOVIN_XK_OFF between the two reports)

#include "backends/xk_gates.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void report(const char* when) {
  std::printf("%s xk_off=%d xk_enabled=%d xk_device_supported=%d sm12x_without_xk=%d\n", when,
              korvane::xk_off_requested() ? 1 : 0, korvane::xk_enabled() ? 1 : 0,
              korvane::xk_device_supported() ? 1 : 0, korvane::sm12x_without_xk() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  report("first");
  if (std::strcmp(argv[1], "set") == 0) {
    setenv("TOVIN_XK_OFF", "1", 1);
  } else if (std::strcmp(argv[1], "unset") == 0) {
    unsetenv("TOVIN_XK_OFF");
  } else {
    return 2;
  }
  report("later");
  return 0;
}
