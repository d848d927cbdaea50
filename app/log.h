#pragma once

#include "app/color_mode.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace korvane {

enum class LogLevel : int32_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Process-wide settings, written once by main before any other thread starts.
extern bool debug_logs_enabled;
extern ColorMode log_color_mode;

// The "gpu=" label of lines written by this thread; "system" until its owner sets it.
std::string& thread_gpu_label();

// One whole line under the process-wide log mutex, in a single write(2) (a
// reader never sees part of a line, however the process ends). An empty label
// means "this thread's label". DEBUG and INFO go to stdout, WARN and ERROR to
// stderr. The caller waits while the stream's reader does not read.
void log_event(LogLevel level, std::string_view component, const std::string& message,
               std::string_view label = {});
void log_info(std::string_view component, const std::string& message, std::string_view label = {});

// For a thread that must never wait on the output (the signal watcher): the
// line is made now and queued, and the call returns at once. It is written
// before any line logged after it: by that line's writer, by the
// PostedLineWriter, or by end_log_output.
void post_log_event(LogLevel level, std::string_view component, const std::string& message,
                    std::string_view label = {});

// While it lives, a thread of its own writes posted lines as they come; its
// end writes out those still queued (waiting on the output like log_event).
class PostedLineWriter {
 public:
  PostedLineWriter();
  ~PostedLineWriter();
  PostedLineWriter(const PostedLineWriter&) = delete;
  PostedLineWriter& operator=(const PostedLineWriter&) = delete;

 private:
  std::thread thread_;
};

// How long a process that ends at once gives its last lines.
inline constexpr int64_t kLogEndBoundMs = 300;

// For a process about to end at once: writes out every line made so far
// (posted ones included) once the line being written is done, and lets no
// other line start from then on. Returns after kLogEndBoundMs at most, done or
// not: a reader that has stopped reading cannot hold the process.
void end_log_output();

std::string_view component_color(std::string_view component);
std::string highlight_message(std::string_view component, const std::string& message);

// Message text as written: control bytes (CR, LF, ESC, other C0, DEL) become
// \r, \n, \t, \xNN, and so do, byte by byte in the \xNN form, the C1 controls
// (U+0080-U+009F, bytes C2 80-C2 9F) and every byte that is not part of valid
// UTF-8 (a lone 0x9b is CSI on many terminals), so that text from a peer cannot
// forge a line or drive the terminal. Valid UTF-8 text stays as it is.
std::string escape_log_text(std::string_view text);

// A key's value written between double quotes: the quotes and backslashes
// inside it become \x22 and \x5c, so text from a peer cannot close the value
// early and add key=value pairs of its own ("error=" + quote_log_value(what)).
std::string quote_log_value(std::string_view value);

// A peer's text as a key's value (a pool's job id, nbits or reply): as it is
// when it holds no blank, '=' or '"', else quoted as by quote_log_value, so
// that the text can never read as a key of its own.
std::string log_value(std::string_view value);

std::string iso_timestamp();
std::string iso_timestamp_at(int64_t unix_nanoseconds);
std::string format_fixed(int32_t decimals, double value);
std::string hex32(const uint8_t* bytes32);
std::string hex64(const uint8_t* bytes64);

}  // namespace korvane
