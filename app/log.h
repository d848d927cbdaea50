#pragma once

#include "app/color_mode.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

enum class LogLevel : int32_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Process-wide settings, written once by main before any other thread starts.
extern bool debug_logs_enabled;
extern ColorMode log_color_mode;

// The "gpu=" label of lines written by this thread; "system" until its owner sets it.
std::string& thread_gpu_label();

// One whole line under the process-wide log mutex. An empty label means "this
// thread's label". DEBUG and INFO go to stdout, WARN and ERROR to stderr.
void log_event(LogLevel level, std::string_view component, const std::string& message,
               std::string_view label = {});
void log_info(std::string_view component, const std::string& message, std::string_view label = {});

std::string_view component_color(std::string_view component);
std::string highlight_message(std::string_view component, const std::string& message);

// Message text as written: control bytes (CR, LF, ESC, other C0, DEL) become
// \r, \n, \t, \xNN so that text from a peer cannot forge a line or drive the terminal.
std::string escape_log_text(std::string_view text);

std::string iso_timestamp();
std::string iso_timestamp_at(int64_t unix_nanoseconds);
std::string format_fixed(int32_t decimals, double value);
std::string hex32(const uint8_t* bytes32);
std::string hex64(const uint8_t* bytes64);

}  // namespace korvane
