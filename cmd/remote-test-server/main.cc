/*
 * Parses the command line and runs the server. With --help it prints the usage on standard output
 * and exits 0; a parse error prints the usage on standard error and exits 2.
 */
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/remote-test-server/server.h"

int main(int argc, char** argv) {
  remotetestserver::Options opts;
  bool help = false;
  const std::string err = remotetestserver::ParseOptions(argc, argv, opts, help);
  if (help) {
    (void)std::fputs(remotetestserver::kUsage, stdout);
    return 0;
  }
  if (!err.empty()) {
    (void)std::fprintf(stderr, "remote-test-server: %s\n%s", err.c_str(), remotetestserver::kUsage);
    return 2;
  }
  return remotetestserver::Run(opts);
}
