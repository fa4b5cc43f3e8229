#pragma once

// The whole life of the process after its entry: start-up, then serving until the process is
// ended. Returns the exit status.
int run_server(int argc, const char* const* argv);
