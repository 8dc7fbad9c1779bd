// remote-test-server: a local peer for remote-test, in the server role of the
// same library. It runs a shell in a pseudo-terminal (or, in echo mode, just
// echoes keys and sizes) and answers through the transport.
#ifndef CMD_REMOTE_TEST_SERVER_SERVER_H_
#define CMD_REMOTE_TEST_SERVER_SERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/base.h"

namespace remotetestserver {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;  // 0: the system picks
  bool echo = false;
  int idleSeconds = 60;
};

// Fills opts from the command line. Returns an error text for bad usage;
// sets help when --help was given.
std::string ParseOptions(int argc, char** argv, Options& opts, bool& help);

extern const char kUsage[];

// Runs the server until the shell ends, a signal arrives or the client has
// been silent for opts.idleSeconds. Returns the exit status.
int Run(const Options& opts);

}  // namespace remotetestserver

#endif  // CMD_REMOTE_TEST_SERVER_SERVER_H_
