#pragma once

#include <cstdint>

namespace korvane {

// How the log writer colours its lines; stored as a 32-bit value in the Config
// and in the writer's process-wide setting.
enum class ColorMode : int32_t {
  Auto = 0,    // colour only on a terminal and while NO_COLOR is unset
  Always = 1,
  Never = 2,
};

}  // namespace korvane
