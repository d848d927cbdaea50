#pragma once

namespace korvane {

// Printed by --version, written in every log line and sent as the pool user agent.
inline constexpr const char kVersion[] = "1.8.3";

}  // namespace korvane
