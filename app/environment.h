#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// The HEADLESS_MINER_ variable readers. Each reads the process environment as it is now.

// strtol base 10 of the value (leading blanks and a sign read), low 32 bits; a value
// that is not a number through its end ("", "abc", "25x") gives 0; unset gives fallback.
int32_t env_int(const char* name, int32_t fallback);

// The value when set, even when empty; unset gives fallback.
std::string env_string(const char* name, const std::string& fallback);

// True only for "1", "true", "yes" or "on" in any case; unset or anything else is false.
bool env_bool(const char* name);

bool env_present(const char* name);

}  // namespace korvane
