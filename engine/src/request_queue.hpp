// The unbounded first-in first-out queue from the reader thread (producer)
// to the job loop (consumer).
//
// Thread-safety: one producer and one consumer on different threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "protocol.hpp"

namespace zanrik {

struct RequestQueue {
  // Appends `request`; never blocks. False once the consumer has gone.
  bool put(Request request);

  // The oldest request, waiting for one; nothing once closed and drained.
  std::optional<Request> take();

  // The producer's end: requests already put are still taken.
  void close();

  // The consumer's end: later puts fail.
  void abandon();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Request> items_;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace zanrik
