// The engine's wire protocol: `parse_request` turns one request line into a
// `Request`; the builders make the events and replies that `serialize` turns
// into one compact JSON line (sorted keys, raw UTF-8, no line break).
//
// Thread-safety: pure functions; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "script.hpp"
#include "segment.hpp"

namespace zanrik {

struct Request {
  struct Transcribe {
    std::string id;
    std::string pcm_path;
    std::string language;
    std::string initial_prompt;
    bool segments = false;
    bool fit_audio_ctx = false;
    Script script = Script::None;
    bool operator==(const Transcribe&) const = default;
  };
  struct Ping {
    std::string id;
    bool operator==(const Ping&) const = default;
  };
  struct Cancel {
    std::string target;
    bool operator==(const Cancel&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };
  struct Invalid {
    std::string message;
    std::optional<std::string> id;
    bool operator==(const Invalid&) const = default;
  };

  std::variant<Transcribe, Ping, Cancel, Shutdown, Invalid> kind;
  bool operator==(const Request&) const = default;
};

// The request on one line of valid UTF-8 (terminator removed), or nothing for
// a blank line. Never fails: a bad line becomes a Request::Invalid.
std::optional<Request> parse_request(std::string_view line);

// A message is a JSON object; std::map keeps its keys in ascending byte order.
using Message = nlohmann::json;

Message ready(std::string_view model, bool gpu);
Message fatal(std::string_view message);
Message ok(std::string_view id);
Message err(const std::optional<std::string>& id, std::string_view message);
Message cancelled(std::string_view id);
Message ok_text(std::string_view id, std::string_view text, std::uint64_t ms);
Message ok_segments(std::string_view id, std::string_view text, std::uint64_t ms,
                    std::span<const Segment> segments);

// The compact one-line form of `message`, without the line feed.
std::string serialize(const Message& message);

}  // namespace zanrik
