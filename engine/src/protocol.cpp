#include "protocol.hpp"

#include <utility>

#include "protocol_quote.hpp"
#include "protocol_read.hpp"
#include "text.hpp"

namespace zanrik {
namespace {

constexpr std::string_view kDefaultLanguage = "zh";
constexpr std::string_view kDefaultPrompt = "以下是繁體中文語音記錄。";

std::optional<Script> script_named(std::string_view name) {
  if (name == "none") return Script::None;
  if (name == "hant-tw") return Script::HantTw;
  if (name == "hans") return Script::Hans;
  return std::nullopt;
}

Request::Invalid invalid(std::string message, std::optional<std::string> id) {
  return {std::move(message), std::move(id)};
}

// `raw` has an id and the op "transcribe".
decltype(Request::kind) checked_transcribe(RawRequest&& raw) {
  std::optional<Script> script = Script::None;
  if (raw.script) script = script_named(*raw.script);
  if (!script) return invalid("unknown script: " + quoted_form(*raw.script), std::move(raw.id));
  if (!raw.pcm_path || raw.pcm_path->empty()) return invalid("missing pcm_path", std::move(raw.id));

  Request::Transcribe request;
  request.id = std::move(*raw.id);
  request.pcm_path = std::move(*raw.pcm_path);
  request.language = raw.language && !raw.language->empty() ? std::move(*raw.language)
                                                            : std::string(kDefaultLanguage);
  request.initial_prompt = std::move(raw.initial_prompt).value_or(std::string(kDefaultPrompt));
  request.segments = raw.segments.value_or(false);
  request.fit_audio_ctx = raw.fit_audio_ctx.value_or(false);
  request.script = *script;
  return request;
}

// The request `raw` stands for, or why it is invalid: the first rule that
// applies, in the order the protocol fixes.
decltype(Request::kind) checked_request(RawRequest&& raw) {
  if (raw.op == "cancel") {
    if (raw.target && !raw.target->empty()) return Request::Cancel{std::move(*raw.target)};
    return invalid("missing target", std::move(raw.id));
  }
  if (raw.op == "shutdown") return Request::Shutdown{};
  if (!raw.id) return invalid("missing id", std::nullopt);
  if (raw.op == "ping") return Request::Ping{std::move(*raw.id)};
  if (raw.op == "transcribe") return checked_transcribe(std::move(raw));
  return invalid("unknown op: " + quoted_form(raw.op.value_or("")), std::move(raw.id));
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return std::nullopt;
  Result<RawRequest> raw = read_raw_request(text);
  if (!raw) return Request{invalid(render(wrap("invalid request", std::move(raw.error()))), {})};
  return Request{checked_request(std::move(*raw))};
}

Message ready(std::string_view model, bool gpu) {
  return {{"event", "ready"}, {"gpu", gpu}, {"model", model}, {"version", ZANRIK_VERSION}};
}

Message fatal(std::string_view message) { return {{"error", message}, {"event", "fatal"}}; }

Message ok(std::string_view id) { return {{"id", id}, {"ok", true}}; }

Message err(const std::optional<std::string>& id, std::string_view message) {
  return {{"error", message}, {"id", id ? Message(*id) : Message(nullptr)}, {"ok", false}};
}

Message cancelled(std::string_view id) {
  return {{"cancelled", true}, {"error", "cancelled"}, {"id", id}, {"ok", false}};
}

Message ok_text(std::string_view id, std::string_view text, std::uint64_t ms) {
  return {{"id", id}, {"ms", ms}, {"ok", true}, {"text", text}};
}

Message ok_segments(std::string_view id, std::string_view text, std::uint64_t ms,
                    std::span<const Segment> segments) {
  Message message = ok_text(id, text, ms);
  Message list = Message::array();
  for (const Segment& segment : segments) {
    list.push_back({{"t0_ms", segment.t0_ms}, {"t1_ms", segment.t1_ms}, {"text", segment.text}});
  }
  message["segments"] = std::move(list);
  return message;
}

std::string serialize(const Message& message) {
  // Texts are valid UTF-8; the replacing handler only makes sure this cannot throw.
  return message.dump(-1, ' ', false, Message::error_handler_t::replace);
}

}  // namespace zanrik
