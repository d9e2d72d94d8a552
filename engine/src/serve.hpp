// The request loop: the reader thread's body, which turns input lines into
// queued requests and cancels, and the job loop, which answers them in order.
//
// Thread-safety: `read_requests` runs on its own thread and shares nothing
// with the main thread but the queue and the cancel target; `serve_requests`
// runs on the main thread, the only one that writes protocol lines.
#pragma once

#include <memory>

#include "cancel_target.hpp"
#include "request_queue.hpp"
#include "stt.hpp"

namespace zanrik {

// Body of the reader thread: reads `fd` line by line until it ends, fails,
// carries invalid UTF-8 or brings a shutdown; then closes the queue.
void read_requests(int fd, std::shared_ptr<RequestQueue> queue,
                   std::shared_ptr<CancelTarget> cancel);

// The job loop: answers every queued request in order until the queue is
// closed and drained, a shutdown is taken or a reply cannot be written.
void serve_requests(const Transcriber& transcriber, RequestQueue& queue,
                    const CancelTarget& cancel);

}  // namespace zanrik
