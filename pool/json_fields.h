#pragma once

// Readers of single received JSON lines. Pools send compact JSON and the client
// needs a handful of members, so nothing is parsed: a member is found by its quoted
// name as a plain substring (first occurrence anywhere in the line) and the text
// after it is taken. Failures throw std::runtime_error naming the member.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The run of decimal digits after "name": (no sign, no fraction; leading zeros kept).
std::string json_number_text(std::string_view line, std::string_view name);

// The raw characters between the quotes of the first quoted text after "name":;
// escapes are left as sent.
std::string json_string_text(std::string_view line, std::string_view name);

// The member's array text, from its first '[' after "name" to the matching ']'.
std::string json_array_text(std::string_view line, std::string_view name);

// Top-level element texts of an array text, untrimmed; commas inside strings,
// nested arrays and objects do not split.
std::vector<std::string> split_json_array(std::string_view array_text);

// One element trimmed and, when it is a quoted text, unquoted (a backslash takes
// the next character literally; no control or \u escapes are decoded).
std::string unquote_json_value(std::string_view element);

// The member's array elements as std::stoi gives them (throws std::invalid_argument
// or std::out_of_range on an element stoi refuses).
std::vector<int32_t> json_int_array(std::string_view line, std::string_view name);

// Hexadecimal text (either case) to bytes.
std::vector<uint8_t> hex_decode(std::string_view text);

}  // namespace korvane
