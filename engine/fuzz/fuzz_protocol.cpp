// libFuzzer entry: one request line through parse_request, as the engine's
// reader hands it over, then the reply the engine would write for the result;
// aborts when something that must hold for every line does not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol.hpp"
#include "text.hpp"

namespace {

using namespace zanrik;

void require(bool condition) {
  if (!condition) std::abort();
}

bool has_control(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// " at line 1 column N" with N a byte of `trimmed`.
bool ends_with_position(std::string_view message, std::string_view trimmed) {
  constexpr std::string_view kLine = " at line 1 column ";
  const std::size_t at = message.rfind(kLine);
  if (at == std::string_view::npos) return false;
  const std::string_view digits = message.substr(at + kLine.size());
  if (digits.empty() || digits.front() == '0') return false;
  std::size_t column = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    column = column * 10 + static_cast<std::size_t>(c - '0');
  }
  return column <= trimmed.size();
}

void check_invalid(const Request::Invalid& invalid, std::string_view trimmed) {
  require(is_valid_utf8(invalid.message) && !has_control(invalid.message));
  if (invalid.message.starts_with("invalid request: ")) {
    require(!invalid.id.has_value());
    require(ends_with_position(invalid.message, trimmed));
  }
  require(!invalid.id || is_valid_utf8(*invalid.id));
}

// The reply for `request`, using every builder on the texts it carries.
Message reply_to(const Request& request, std::string_view trimmed) {
  struct Visitor {
    std::string_view trimmed;
    Message operator()(const Request::Transcribe& r) const {
      require(!r.pcm_path.empty() && !r.language.empty());
      require(is_valid_utf8(r.id) && is_valid_utf8(r.pcm_path) && is_valid_utf8(r.language) &&
              is_valid_utf8(r.initial_prompt));
      if (!r.segments) return ok_text(r.id, r.pcm_path, r.pcm_path.size());
      const std::vector<Segment> segments = {
          {r.language, std::numeric_limits<std::int64_t>::min(), -1},
          {r.initial_prompt, 0, std::numeric_limits<std::int64_t>::max()},
      };
      return ok_segments(r.id, r.pcm_path, std::numeric_limits<std::uint64_t>::max(), segments);
    }
    Message operator()(const Request::Ping& r) const {
      require(is_valid_utf8(r.id));
      return ok(r.id);
    }
    Message operator()(const Request::Cancel& r) const {
      require(!r.target.empty() && is_valid_utf8(r.target));
      return cancelled(r.target);
    }
    Message operator()(const Request::Shutdown&) const { return ready(trimmed, true); }
    Message operator()(const Request::Invalid& r) const {
      check_invalid(r, trimmed);
      return err(r.id, r.message);
    }
  };
  return std::visit(Visitor{trimmed}, request.kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(line)) return 0;  // the reader stops before such a line

  const std::string_view trimmed = trim_white_space(line);
  const std::optional<Request> request = parse_request(line);
  require(request.has_value() == !trimmed.empty());
  if (!request) return 0;

  const Message reply = reply_to(*request, trimmed);
  const std::string written = serialize(reply);
  require(is_valid_utf8(written) && !has_control(written));
  const Message reread = Message::parse(written, nullptr, false);
  require(reread == reply && serialize(reread) == written);
  return 0;
}
