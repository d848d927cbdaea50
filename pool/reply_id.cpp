#include "pool/reply_id.h"

#include <cctype>

namespace korvane {

LineId classify_line(std::string_view line) {
  LineId out;
  size_t p = line.find("\"id\"");
  if (p == std::string_view::npos) return out;
  p = line.find(':', p + 4);
  if (p == std::string_view::npos) return out;
  ++p;
  while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p])) != 0) ++p;
  if (line.substr(p, 4) == "null" || p >= line.size() || line[p] < '0' || line[p] > '9') return out;
  size_t end = p;
  int64_t value = 0;
  bool fits = true;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
    value = value * 10 + (line[end] - '0');
    if (value > INT32_MAX) {
      fits = false;
      value = INT32_MAX;  // keeps the accumulator bounded; the digits are kept as text
    }
    ++end;
  }
  out.digits = std::string(line.substr(p, end - p));
  out.kind = fits ? LineKind::Reply : LineKind::UnknownReply;
  out.id = fits ? static_cast<int32_t>(value) : 0;
  return out;
}

bool reply_reports_error(std::string_view line) {
  return line.find("\"error\"") != std::string_view::npos && line.find("\"error\":null") == std::string_view::npos;
}

}  // namespace korvane
