// Failures as values. An `Error` is a chain of messages, outermost context
// first; `Result<T>` is either a value or such an error.
//
// Thread-safety: plain values; no shared state.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zanrik {

struct Error {
  std::vector<std::string> chain;  // outermost first; never empty
};

template <class T>
using Result = std::expected<T, Error>;

// An error with one message and no cause.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{{std::move(message)}});
}

// `context` over `cause`.
inline Error wrap(std::string context, Error cause) {
  cause.chain.insert(cause.chain.begin(), std::move(context));
  return cause;
}

// The chain joined by ": ", outermost first.
std::string render(const Error& error);

}  // namespace zanrik
