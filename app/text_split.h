#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Without leading and trailing white space (the C library's isspace set).
std::string trim(std::string_view text);

// ASCII letters lower-cased, everything else as it is.
std::string ascii_lower(std::string_view text);

// Every piece between separators, empty ones and a trailing empty one included:
// "a,,b," gives "a", "", "b", "".
std::vector<std::string> split_all(std::string_view text, char separator);

// Fields as a line reader sees them: empty fields between separators count, but a
// separator at the very end opens no further field, and an empty text has no fields.
// "a;;b;" gives "a", "", "b".
std::vector<std::string> split_fields(std::string_view text, char separator);

}  // namespace korvane
