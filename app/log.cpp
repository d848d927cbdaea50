#include "app/log.h"

#include "app/version.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>

namespace korvane {

bool debug_logs_enabled = false;
ColorMode log_color_mode = ColorMode::Auto;

namespace {

std::mutex log_mutex;

constexpr const char kReset[] = "\x1b[0m";

struct Highlight {
  std::string_view component;
  std::string_view word;
  std::string_view color;
};

// Order matters: each word is inserted in table order.
constexpr Highlight kHighlights[] = {
    {"share", "found_candidate", "\x1b[36;1m"},
    {"share", "submitted", "\x1b[32;1m"},
    {"share", "submission_error", "\x1b[31;1m"},
    {"share", "dropped", "\x1b[33;1m"},
    {"miner", "hashrate_th_s=", "\x1b[32;1m"},
    {"miner", "share_equiv_th_s=", "\x1b[36;1m"},
    {"pool", "connected", "\x1b[32;1m"},
    {"pool", "connection_lost", "\x1b[33;1m"},
};

const char* level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

const char* level_color(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "\x1b[2;37m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31;1m";
  }
  return "\x1b[32m";
}

bool color_on(int fd) {
  switch (log_color_mode) {
    case ColorMode::Always: return true;
    case ColorMode::Never: return false;
    default: break;
  }
  if (std::getenv("NO_COLOR") != nullptr) return false;
  return ::isatty(fd) == 1;
}

}  // namespace

std::string& thread_gpu_label() {
  thread_local std::string label = "system";
  return label;
}

std::string_view component_color(std::string_view component) {
  if (component == "share") return "\x1b[36;1m";
  if (component == "miner") return "\x1b[35;1m";
  if (component == "proof") return "\x1b[36m";
  if (component == "pool") return "\x1b[34;1m";
  if (component == "cuda") return "\x1b[35m";
  return "\x1b[37m";
}

std::string highlight_message(std::string_view component, const std::string& message) {
  std::string out = message;
  for (const Highlight& h : kHighlights) {
    if (h.component != component) continue;
    size_t pos = 0;
    while ((pos = out.find(h.word, pos)) != std::string::npos) {
      out.insert(pos, h.color);
      pos += h.color.size() + h.word.size();
      out.insert(pos, kReset);
      pos += sizeof(kReset) - 1;
    }
  }
  return out;
}

namespace {

void append_hex_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence of two or more bytes that starts at
// text[i], or 0 when there is none there (overlong forms, surrogates and code
// points past U+10FFFF are not valid).
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const auto at = [&](size_t j) { return static_cast<unsigned char>(text[j]); };
  const unsigned char lead = at(i);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t j = i + 2; j < i + length; ++j) {
    if (!continuation(at(j))) return 0;
  }
  return length;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t length = utf8_sequence_length(text, i);
      // C2 80 - C2 9F are the C1 controls: escaped like any control byte.
      const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (length == 0 || c1) {
        const size_t bytes = c1 ? 2 : 1;
        for (size_t j = 0; j < bytes; ++j) append_hex_byte(out, static_cast<unsigned char>(text[i + j]));
        i += bytes;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: append_hex_byte(out, c);
    }
    ++i;
  }
  return out;
}

std::string quote_log_value(std::string_view value) {
  std::string out = "\"";
  out.reserve(value.size() + 2);
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      append_hex_byte(out, static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  out += '"';
  return out;
}

std::string log_value(std::string_view value) {
  if (value.find_first_of(" =\"") == std::string_view::npos) return std::string(value);
  return quote_log_value(value);
}

std::string iso_timestamp_at(int64_t ns) {
  const int64_t seconds = ns / 1000000000;
  const int64_t millis = ns / 1000000 - seconds * 1000;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof(ms), ".%03d", static_cast<int>(millis));
  return std::string(buf) + ms + "Z";
}

std::string iso_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return iso_timestamp_at(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string format_fixed(int32_t decimals, double value) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << std::fixed << std::setprecision(decimals) << value;
  return os.str();
}

static std::string hex_bytes(const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string hex32(const uint8_t* bytes32) { return hex_bytes(bytes32, 32); }
std::string hex64(const uint8_t* bytes64) { return hex_bytes(bytes64, 64); }

void log_event(LogLevel level, std::string_view component, const std::string& message,
               std::string_view label) {
  if (level == LogLevel::Debug && !debug_logs_enabled) return;
  const bool to_err = level == LogLevel::Warn || level == LogLevel::Error;
  std::ostream& os = to_err ? std::cerr : std::cout;
  const int fd = to_err ? 2 : 1;

  std::lock_guard<std::mutex> lock(log_mutex);
  const bool color = color_on(fd);
  os << iso_timestamp() << " level=";
  if (color) {
    os << level_color(level) << level_word(level) << kReset;
  } else {
    os << level_word(level);
  }
  os << " ver=" << kVersion << " gpu=";
  if (!label.empty()) {
    os << escape_log_text(label);
  } else {
    os << escape_log_text(thread_gpu_label());
  }
  os << " component=";
  const std::string safe = escape_log_text(message);
  if (color) {
    os << component_color(component) << component << kReset << ' ' << highlight_message(component, safe);
  } else {
    os << component << ' ' << safe;
  }
  os << '\n';
}

void log_info(std::string_view component, const std::string& message, std::string_view label) {
  log_event(LogLevel::Info, component, message, label);
}

void end_log_output() {
  log_mutex.lock();  // never released: the process ends before another line could start
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace korvane
