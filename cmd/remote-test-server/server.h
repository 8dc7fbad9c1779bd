// remote-test-server: a local peer for remote-test, in the server role of the
// same library. It holds any number of sessions on one thread, each with its
// own port and key, and runs a shell in a pseudo-terminal for each (or, in
// echo mode, just echoes keys and sizes).
#ifndef CMD_REMOTE_TEST_SERVER_SERVER_H_
#define CMD_REMOTE_TEST_SERVER_SERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/base.h"

namespace remotetestserver {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;  // 0: the system picks; else the first of consecutive ports
  int sessions = 1;
  bool echo = false;
  int idleSeconds = 60;
};

// Fills opts from the command line. Returns an error text for bad usage;
// sets help when --help was given.
std::string ParseOptions(int argc, char** argv, Options& opts, bool& help);

extern const char kUsage[];

// Runs the server until every session has ended (its shell exited, or its
// client silent for opts.idleSeconds) or a signal arrives. Returns the exit
// status.
int Run(const Options& opts);

// Bytes of a chunk of terminal output that can be sent without cutting a
// UTF-8 sequence: all of them, or all but an incomplete sequence at the end.
std::size_t WholeCharacters(vesk::ByteView b);

// A window size as applied: each axis clamped to 1..65535.
std::uint16_t ClampAxis(std::int64_t v);

}  // namespace remotetestserver

#endif  // CMD_REMOTE_TEST_SERVER_SERVER_H_
