// Reading one request line into the record of its nine optional fields, with
// the reader's own description and position of the first problem found.
//
// Thread-safety: pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zanrik {

// The fields of a request as read; JSON null and a missing key both read as absent.
struct RawRequest {
  std::optional<std::string> id;
  std::optional<std::string> op;
  std::optional<std::string> pcm_path;
  std::optional<std::string> language;
  std::optional<std::string> initial_prompt;
  std::optional<bool> segments;
  std::optional<std::string> script;
  std::optional<bool> fit_audio_ctx;
  std::optional<std::string> target;
  bool operator==(const RawRequest&) const = default;
};

// The record in `text`, one JSON object or an array of the nine fields in
// order; else one error, "<description> at line 1 column <byte>", in valid UTF-8.
Result<RawRequest> read_raw_request(std::string_view text);

}  // namespace zanrik
