// One timed piece of a transcript, shared by transcription and replies.
//
// Thread-safety: plain value.
#pragma once

#include <cstdint>
#include <string>

namespace zanrik {

struct Segment {
  std::string text;  // UTF-8, not trimmed
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  bool operator==(const Segment&) const = default;
};

}  // namespace zanrik
