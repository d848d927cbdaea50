#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

enum class LineKind {
  Notification,  // no numeric "id" member (absent, null, quoted, negative, ...)
  Reply,         // "id" is a run of decimal digits that fits in int32
  UnknownReply,  // "id" is a digit run too large for int32: no request of ours
};

struct LineId {
  LineKind kind = LineKind::Notification;
  int32_t id = 0;       // valid for Reply
  std::string digits;   // the digit run for Reply and UnknownReply
};

// Classifies one received line by the first "id" member: after the first ':' that
// follows it and any white space, a run of decimal digits makes it a reply.
LineId classify_line(std::string_view line);

// A reply reports an error when it has an "error" member not written exactly as
// "error":null (so "error": null with a blank counts as an error).
bool reply_reports_error(std::string_view line);

}  // namespace korvane
