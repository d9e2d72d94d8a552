#include "cancel_target.hpp"

namespace zanrik {

void CancelTarget::set(std::string target) {
  const std::lock_guard lock(mutex_);
  target_ = std::move(target);
}

bool CancelTarget::matches(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  return target_ && *target_ == id;
}

}  // namespace zanrik
