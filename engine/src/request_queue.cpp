#include "request_queue.hpp"

namespace zanrik {

bool RequestQueue::put(Request request) {
  {
    const std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    items_.push_back(std::move(request));
  }
  ready_.notify_one();
  return true;
}

std::optional<Request> RequestQueue::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  Request request = std::move(items_.front());
  items_.pop_front();
  return request;
}

void RequestQueue::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_one();
}

void RequestQueue::abandon() {
  const std::lock_guard lock(mutex_);
  abandoned_ = true;
  items_.clear();
}

}  // namespace zanrik
