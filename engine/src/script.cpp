#include "script.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "script_opencc.hpp"
#include "text.hpp"

namespace zanrik {
namespace {

// A direction's converter, or why it could not be built. Never freed: it
// serves to the end of the process, also while static objects are destroyed.
using ConverterOrError = Result<OpenccConverter>;

// One direction's converter, built at its first use.
struct LazyConverter {
  const char* config_name;
  std::atomic<const ConverterOrError*> built{nullptr};
  std::mutex build_mutex{};
};

constinit LazyConverter s2tw{.config_name = "s2tw.json"};
constinit LazyConverter tw2s{.config_name = "tw2s.json"};

LazyConverter& lazy_converter_for(Script script) { return script == Script::Hans ? tw2s : s2tw; }

const ConverterOrError& built_converter(LazyConverter& lazy) {
  if (const ConverterOrError* built = lazy.built.load(std::memory_order_acquire)) return *built;
  const std::lock_guard lock(lazy.build_mutex);
  if (const ConverterOrError* built = lazy.built.load(std::memory_order_relaxed)) return *built;
  const ConverterOrError* built = new ConverterOrError(build_embedded_converter(lazy.config_name));
  lazy.built.store(built, std::memory_order_release);
  return *built;
}

// Every 臺 (E8 87 BA) becomes 台 (E5 8F B0); both are three bytes, so in place.
void use_common_tai(std::string& text) {
  constexpr std::string_view from = "\xE8\x87\xBA", to = "\xE5\x8F\xB0";
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + from.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Result<std::string> convert(Script script, std::string_view text) {
  if (script == Script::None) return std::string(text);
  const ConverterOrError& built = built_converter(lazy_converter_for(script));
  if (!built) return std::unexpected(built.error());
  // The converter steps over characters by their lead bytes: only
  // well-formed UTF-8 keeps it on character boundaries.
  std::string out = is_valid_utf8(text) ? run_converter(*built, text)
                                        : run_converter(*built, to_valid_utf8(text));
  if (script == Script::HantTw) use_common_tai(out);
  return out;
}

}  // namespace zanrik
