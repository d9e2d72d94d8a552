// The engine process: command line, start-up, the request reader thread and
// the job loop.
#pragma once

namespace zanrik {

// The whole engine process; returns its exit status.
int run_engine(int argc, char** argv);

}  // namespace zanrik
