// The shared cancel slot: the id of the latest cancel request, if any.
//
// Thread-safety: one lock guards the slot; `set` (reader thread) and
// `matches` (main thread, whisper.cpp's abort check) may run concurrently.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zanrik {

struct CancelTarget {
  // Replaces the slot's content with `target`; nothing ever clears it.
  void set(std::string target);

  // True when the slot holds exactly the bytes of `id`.
  bool matches(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> target_;
};

}  // namespace zanrik
