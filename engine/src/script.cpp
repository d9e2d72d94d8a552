#include "script.hpp"

#include <Exception.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "script_opencc.hpp"
#include "script_slots.hpp"
#include "text.hpp"

namespace zanrik {
namespace {

// A direction's converter, or why it could not be built. Never freed: it
// serves to the end of the process, also while static objects are destroyed.
using Built = Result<OpenccConverter>;

struct Slot {
  const char* config_name;
  std::atomic<const Built*> built{nullptr};
  std::mutex build_mutex{};
  std::atomic<int> builds{0};
};

constinit Slot s2tw_slot{.config_name = "s2tw.json"};
constinit Slot tw2s_slot{.config_name = "tw2s.json"};

Slot& slot_for(Script script) { return script == Script::Hans ? tw2s_slot : s2tw_slot; }

const Built& built_converter(Slot& slot) {
  if (const Built* built = slot.built.load(std::memory_order_acquire)) return *built;
  const std::lock_guard lock(slot.build_mutex);
  if (const Built* built = slot.built.load(std::memory_order_relaxed)) return *built;
  slot.builds.fetch_add(1, std::memory_order_relaxed);
  const Built* built = new Built(build_embedded_converter(slot.config_name));
  slot.built.store(built, std::memory_order_release);
  return *built;
}

// OpenCC stops at a NUL and throws on ill-formed UTF-8, so it is given only
// the well-formed pieces between NULs.
std::string convert_with(const OpenccConverter& converter, std::string_view text) {
  if (!is_valid_utf8(text)) return convert_with(converter, to_valid_utf8(text));
  std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return run_converter(converter, std::string(text));
  std::string out;
  for (std::size_t start = 0;; start = nul + 1, nul = text.find('\0', start)) {
    const std::string_view piece = text.substr(start, nul - start);
    if (!piece.empty()) out += run_converter(converter, std::string(piece));
    if (nul == std::string_view::npos) return out;
    out += '\0';
  }
}

// Every 臺 (E8 87 BA) becomes 台 (E5 8F B0); both are three bytes, so in place.
void use_common_tai(std::string& text) {
  constexpr std::string_view from = "\xE8\x87\xBA", to = "\xE5\x8F\xB0";
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + from.size())) {
    text.replace(at, from.size(), to);
  }
}

Error conversion_error(const char* what) { return Error{{"OpenCC conversion", what}}; }

}  // namespace

Result<std::string> convert(Script script, std::string_view text) {
  if (script == Script::None) return std::string(text);
  const Built& built = built_converter(slot_for(script));
  if (!built) return std::unexpected(built.error());
  try {
    std::string out = convert_with(*built, text);
    if (script == Script::HantTw) use_common_tai(out);
    return out;
  } catch (const opencc::Exception& e) {
    return std::unexpected(conversion_error(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(conversion_error(e.what()));
  }
}

int converter_builds(Script script) {
  if (script == Script::None) return 0;
  return slot_for(script).builds.load(std::memory_order_relaxed);
}

}  // namespace zanrik
