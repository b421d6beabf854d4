// The start-up sequence of the server process.
#pragma once

namespace app {

// Runs the server until it is asked to stop; the process exit status.
int run(int argc, char** argv);

}  // namespace app
