#include "error.hpp"

namespace zanrik {

std::string render(const Error& error) {
  std::string text;
  for (const std::string& message : error.chain) {
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

}  // namespace zanrik
