#pragma once

// Numbers read from text (options, environment variables): the whole text
// must be the number, so "0x10" or "25s" is never read as its prefix.

#include <optional>

namespace korvane {

// strtoll / strtoull base 10 of the text (leading blanks and a sign read, a
// value out of range saturated as they saturate it), when the number runs to
// the end of the text; nullopt for no number or anything after it.
std::optional<long long> whole_strtoll(const char* text);
std::optional<unsigned long long> whole_strtoull(const char* text);

}  // namespace korvane
