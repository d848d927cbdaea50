#include "app/log.h"

#include "app/thread_start.h"
#include "app/version.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <future>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

namespace korvane {

bool debug_logs_enabled = false;
ColorMode log_color_mode = ColorMode::Auto;

namespace {

// Held while a line is written, so lines never mix; timed for end_log_output.
std::timed_mutex log_mutex;

// Lines posted by threads that must not wait on the output, oldest first.
// Their mutex is never held while writing.
struct PostedLine {
  int fd;
  std::string text;
};
struct Posted {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PostedLine> lines;
  bool writer_closing = false;
};
Posted posted;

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

namespace {

std::string format_line(LogLevel level, std::string_view component, const std::string& message,
                        std::string_view label, bool color) {
  std::string line = iso_timestamp() + " level=";
  if (color) {
    line += level_color(level);
    line += level_word(level);
    line += kReset;
  } else {
    line += level_word(level);
  }
  line += " ver=";
  line += kVersion;
  line += " gpu=";
  line += escape_log_text(label.empty() ? std::string_view(thread_gpu_label()) : label);
  line += " component=";
  const std::string safe = escape_log_text(message);
  if (color) {
    line += component_color(component);
    line += component;
    line += kReset;
    line += ' ';
    line += highlight_message(component, safe);
  } else {
    line += component;
    line += ' ';
    line += safe;
  }
  line += '\n';
  return line;
}

// The stream a level goes to.
int level_fd(LogLevel level) { return level == LogLevel::Warn || level == LogLevel::Error ? 2 : 1; }

// The whole line with as few write(2) calls as the stream takes: one, unless
// it takes part of it (a pipe writes a line of up to 4 KiB whole or not at all).
// Text the program wrote through stdio goes first, so lines keep their order.
// A stream that fails (closed, a reader gone) loses the line.
void write_line(int fd, const std::string& line) {
  std::fflush(stdout);
  std::fflush(stderr);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};  // a descriptor someone made non-blocking
      ::poll(&p, 1, -1);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// Under log_mutex: the posted lines, oldest first.
void write_posted_lines() {
  std::deque<PostedLine> lines;
  {
    std::lock_guard<std::mutex> lock(posted.mutex);
    lines.swap(posted.lines);
  }
  for (const PostedLine& line : lines) write_line(line.fd, line.text);
}

}  // namespace

void log_event(LogLevel level, std::string_view component, const std::string& message,
               std::string_view label) {
  if (level == LogLevel::Debug && !debug_logs_enabled) return;
  const int fd = level_fd(level);
  const std::string line = format_line(level, component, message, label, color_on(fd));
  std::lock_guard<std::timed_mutex> lock(log_mutex);
  write_posted_lines();
  write_line(fd, line);
}

void log_info(std::string_view component, const std::string& message, std::string_view label) {
  log_event(LogLevel::Info, component, message, label);
}

void post_log_event(LogLevel level, std::string_view component, const std::string& message,
                    std::string_view label) {
  if (level == LogLevel::Debug && !debug_logs_enabled) return;
  const int fd = level_fd(level);
  PostedLine line{fd, format_line(level, component, message, label, color_on(fd))};
  {
    std::lock_guard<std::mutex> lock(posted.mutex);
    posted.lines.push_back(std::move(line));
  }
  posted.changed.notify_all();
}

PostedLineWriter::PostedLineWriter() {
  {
    std::lock_guard<std::mutex> lock(posted.mutex);
    posted.writer_closing = false;
  }
  thread_ = start_thread("the log line writer thread", [] {
    for (;;) {
      bool closing = false;
      {
        std::unique_lock<std::mutex> lock(posted.mutex);
        posted.changed.wait(lock, [] { return !posted.lines.empty() || posted.writer_closing; });
        closing = posted.writer_closing;
      }
      std::lock_guard<std::timed_mutex> lock(log_mutex);
      write_posted_lines();
      if (closing) return;
    }
  });
}

PostedLineWriter::~PostedLineWriter() {
  {
    std::lock_guard<std::mutex> lock(posted.mutex);
    posted.writer_closing = true;
  }
  posted.changed.notify_all();
  thread_.join();
}

void end_log_output() {
  // The writing happens on a thread of its own, so that a write the reader
  // holds up cannot hold the caller past the bound; the process then ends
  // with that thread. A line is written whole or not at all (write_line).
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> written = done->get_future();
  try {
    std::thread([done] {
      log_mutex.lock();  // never released: the process ends before another line could start
      write_posted_lines();
      std::fflush(stdout);
      std::fflush(stderr);
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to write with: end without the last lines
  }
  written.wait_for(std::chrono::milliseconds(kLogEndBoundMs));
}

}  // namespace korvane
