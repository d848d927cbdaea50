#include "pool/json_fields.h"

#include <cctype>
#include <stdexcept>

namespace korvane {

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Position just after the first occurrence of "name", or npos.
size_t after_key(std::string_view line, std::string_view name) {
  std::string key;
  key.reserve(name.size() + 2);
  key.push_back('"');
  key.append(name);
  key.push_back('"');
  const size_t at = line.find(key);
  return at == std::string_view::npos ? at : at + key.size();
}

std::runtime_error field_error(const char* what, std::string_view name) {
  return std::runtime_error(std::string(what) + std::string(name));
}

// Position just after the first ':' that follows "name" (whatever lies between is
// skipped unexamined); throws the reader's missing or malformed error.
size_t after_colon(std::string_view line, std::string_view name, const char* malformed) {
  size_t p = after_key(line, name);
  if (p == std::string_view::npos) throw field_error("missing JSON field: ", name);
  if (p >= line.size()) throw field_error(malformed, name);
  p = line.find(':', p);
  if (p == std::string_view::npos) throw field_error(malformed, name);
  return p + 1;
}

// Tracks whether a scan is inside a quoted string. A backslash inside a string
// makes the next character literal; outside strings backslashes mean nothing.
struct StringState {
  bool in_string = false;
  bool escaped = false;

  // Returns true when c is structural (outside any string and not a quote).
  bool structural(char c) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      return false;
    }
    if (c == '"') {
      in_string = true;
      return false;
    }
    return true;
  }
};

}  // namespace

std::string json_number_text(std::string_view line, std::string_view name) {
  const char* malformed = "malformed JSON integer field: ";
  size_t p = after_colon(line, name, malformed);
  while (p < line.size() && is_space(line[p])) ++p;
  size_t end = p;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == p) throw field_error(malformed, name);
  return std::string(line.substr(p, end - p));
}

std::string json_string_text(std::string_view line, std::string_view name) {
  const char* malformed = "malformed JSON string field: ";
  const size_t p = line.find('"', after_colon(line, name, malformed));
  if (p == std::string_view::npos) throw field_error(malformed, name);
  const size_t start = p + 1;
  for (size_t q = start; q < line.size(); ++q) {
    // A quote after a backslash never ends the value, even when that backslash is
    // itself escaped: this matches what pools send (no trailing backslash in values).
    if (line[q] == '"' && line[q - 1] != '\\') return std::string(line.substr(start, q - start));
  }
  throw field_error("unterminated JSON string field: ", name);
}

std::string json_array_text(std::string_view line, std::string_view name) {
  const size_t p = after_key(line, name);
  if (p == std::string_view::npos) throw field_error("missing JSON array field: ", name);
  const size_t open = line.find('[', p);
  if (open == std::string_view::npos) throw field_error("malformed JSON array field: ", name);
  StringState s;
  int64_t depth = 0;
  for (size_t q = open; q < line.size(); ++q) {
    const char c = line[q];
    if (!s.structural(c)) continue;
    if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return std::string(line.substr(open, q - open + 1));
    }
  }
  throw field_error("unterminated JSON array field: ", name);
}

std::vector<std::string> split_json_array(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
    throw std::runtime_error("expected JSON array");
  }
  std::vector<std::string> out;
  const size_t close = text.size() - 1;
  StringState s;
  int64_t depth = 0;
  size_t start = 1;
  for (size_t q = 1; q < close; ++q) {
    const char c = text[q];
    if (!s.structural(c)) continue;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.emplace_back(text.substr(start, q - start));
      start = q + 1;
    }
  }
  if (start < close) out.emplace_back(text.substr(start, close - start));
  return out;
}

std::string unquote_json_value(std::string_view element) {
  size_t b = 0;
  size_t e = element.size();
  while (b < e && is_space(element[b])) ++b;
  while (e > b && is_space(element[e - 1])) --e;
  const std::string_view t = element.substr(b, e - b);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string out;
  out.reserve(t.size() - 2);
  for (size_t q = 1; q + 1 < t.size(); ++q) {
    if (t[q] == '\\') {
      // The escaped character is taken literally; a backslash just before the
      // closing quote takes that quote.
      ++q;
      out.push_back(t[q]);
    } else {
      out.push_back(t[q]);
    }
  }
  return out;
}

std::vector<int32_t> json_int_array(std::string_view line, std::string_view name) {
  std::vector<int32_t> out;
  for (const std::string& element : split_json_array(json_array_text(line, name))) {
    out.push_back(static_cast<int32_t>(std::stoi(unquote_json_value(element), nullptr, 10)));
  }
  return out;
}

std::vector<uint8_t> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) throw std::runtime_error("hex data has odd length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("invalid hex data");
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
  }
  return out;
}

}  // namespace korvane
