#include "main.hpp"

namespace zanrik {

int run_engine(int, char**) { return 1; }

}  // namespace zanrik
