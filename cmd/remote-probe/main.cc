// remote-probe: verdicts and measurements for servers of the protocol.
//
//   remote-probe check <host> <port> <base64key|-> [--json] [--only CASE,...]
//                      [--skip CASE,...] [--timeout SECONDS]
//   remote-probe load [--sessions FILE|-] [--host H] [--local N] [--duration S]
//                     [--interval MS] [--loss P] [--dup P] [--reorder P --delay MS]
//                     [--seed N] [--json] [--plot FILE.svg]
//   remote-probe merge A.json B.json ... [--json] [--plot FILE.svg]
//
// Exit status: 0 when no case failed (check) or every session answered
// (load), 1 otherwise, 2 for usage and start-up errors.
#include <openssl/crypto.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/remote-probe/check.h"
#include "cmd/remote-probe/load.h"
#include "net/address.h"
#include "vesk/base64.h"
#include "vesk/ocb.h"

namespace {

constexpr int kUsageError = 2;

// Writes the message to standard error and ends the process at once with status 2; std::_Exit runs
// no destructors or exit handlers.
[[noreturn]] void Fail(const std::string& line) {
  (void)std::fputs(line.c_str(), stderr);
  std::_Exit(kUsageError);
}

// Every name must be one of kCases, or the program ends with a usage error; repeats collapse in
// the set, and an empty list gives an empty set.
std::set<std::string> CaseList(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    if (std::find(remoteprobe::kCases.begin(), remoteprobe::kCases.end(), n) ==
        remoteprobe::kCases.end()) {
      Fail("remote-probe: unknown case " + n + "\n");
    }
    out.insert(n);
  }
  return out;
}

// Key, resolution and dial problems end through Fail with status 2 before any case runs; after the
// run the status is 1 if any case failed and 0 otherwise, however many were skipped.
int Check(const std::string& host, const std::string& portText, const std::string& keyArg,
          const remoteprobe::CheckOptions& opts, bool json) {
  // Read exactly as remote-test reads them, with the same one-line errors.
  const std::int64_t port = net::ParsePort(portText);
  std::string keyText;
  const bool keyFromStdin = keyArg == "-";
  if (keyFromStdin) keyText = net::ReadKeyLine(STDIN_FILENO);
  vesk::Result<vesk::Bytes> key = vesk::DecodeBase64Key(keyFromStdin ? keyText : keyArg);
  // The key text read from standard input is wiped once decoded, whether or not decoding worked.
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!key.ok()) Fail("bad key: " + std::string(key.error().text()) + "\n");
  // Only a key of kOcbKeySize bytes is accepted, and this is checked before any socket is opened.
  if (key.value().size() != vesk::kOcbKeySize) {
    Fail("ocb: ocb: key must be 16 bytes, got " + std::to_string(key.value().size()) + "\n");
  }
  auto addr = net::ResolveUdp(net::AddressText(host, port));
  if (!addr.ok()) Fail("resolve: " + std::string(addr.error().text()) + "\n");
  // A socket is dialled and closed at once so that failing to open one is reported as a start-up
  // error; RunCheck is given only the address.
  auto probe = net::DialUdp(addr.value());
  if (!probe.ok()) Fail("dial: " + std::string(probe.error().text()) + "\n");
  close(probe.value());

  const remoteprobe::CheckReport report = remoteprobe::RunCheck(addr.value(), key.value(), opts);
  // The decoded key is wiped once the run is over.
  OPENSSL_cleanse(key.value().data(), key.value().size());
  const std::string out = json ? remoteprobe::FormatJson(report) : remoteprobe::FormatText(report);
  (void)std::fwrite(out.data(), 1, out.size(), stdout);
  return report.failed > 0 ? 1 : 0;
}

// The local server of --local: started beside this binary, read until it
// has printed its READY lines, stopped at the end.
struct LocalServer {
  pid_t pid = -1;
  std::string ready;

  // Runs remote-test-server from this program's directory with its standard output on a pipe, and
  // returns true once that output holds at least sessions lines; err names the failing step.
  bool Start(int sessions, double seconds, std::string& err) {
    char self[4096];
    // readlink adds no terminating NUL, so only the n bytes it returned are used; cutting at the
    // last slash leaves the directory.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      err = "cannot find this program's directory";
      return false;
    }
    std::string dir(self, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/'));
    const std::string server = dir + "/remote-test-server";
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd server; dup2 gives the child a standard
    // output without that flag, so only that copy of the write end survives exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      err = "pipe failed";
      return false;
    }
    const std::string count = std::to_string(sessions);
    // The server's idle timeout is the typing time in whole seconds plus 60.
    const std::string idle = std::to_string(static_cast<int>(seconds) + 60);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execl(server.c_str(), server.c_str(), "--echo", "--sessions", count.c_str(), "--idle-timeout",
            idle.c_str(), static_cast<char*>(nullptr));
      // Status 127 when exec fails; _Exit keeps the child from running the parent's cleanup.
      std::_Exit(127);
    }
    // The parent closes its write end so read sees end of file once the server exits or closes its
    // output.
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      err = "fork failed";
      return false;
    }
    int lines = 0;
    char buf[65536];
    // Each wait lasts up to 60 s; a timeout, poll or read error, or end of file stops reading and
    // leaves the count below to decide. Every newline counts, not only READY lines.
    while (lines < sessions) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) break;
      const ssize_t got = read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      ready.append(buf, static_cast<std::size_t>(got));
      lines = static_cast<int>(std::count(ready.begin(), ready.end(), '\n'));
    }
    close(fds[0]);
    if (lines < sessions) {
      err = server + " did not print " + count + " READY lines";
      return false;
    }
    return true;
  }
  // Stops and reaps the server if one was forked, then wipes the captured lines, which hold
  // session keys.
  ~LocalServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    OPENSSL_cleanse(ready.data(), ready.size());
  }
};

std::string ReadAll(std::istream& in) {
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// False when the file could not be opened or the write failed.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

namespace {

// SIGPIPE is ignored first, so writing to a closed pipe fails as a write error instead of ending
// the process.
int Main(int argc, char** argv) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"remote-probe: verdicts and measurements for servers of the remote-terminal "
               "protocol.\nExit status: 0 when nothing failed, 1 when a case failed, 2 for "
               "usage and start-up errors."};
  // Exactly one subcommand must be given; options are bound to the locals below, which hold their
  // values after parsing.
  app.require_subcommand(1);

  std::string host, port, key;
  bool json = false;
  std::vector<std::string> only, skip;
  double timeout = 5;
  CLI::App* check = app.add_subcommand(
      "check",
      "Run the named cases against one server, in one session, and print one line per case:\n"
      "  PASS <case> <figures> | FAIL <case>: <why> | SKIP <case>: <why>\n"
      "then '<n> passed, <m> failed, <k> skipped'. Cases, in order: reply integrity timestamps\n"
      "ack keepalive output resize fragments replay forged roaming. Typed text is printable,\n"
      "never holds a newline or carriage return, and is erased with Ctrl-U.");
  check->add_option("host", host, "server name or address ([::1] for IPv6)")->required();
  check->add_option("port", port, "server UDP port")->required();
  check->add_option("key", key, "session key in base64, or - to read it from standard input")
      ->required();
  check->add_flag("--json", json, "print one JSON object instead of lines");
  // --only and --skip take comma-separated names, checked against kCases after parsing.
  check->add_option("--only", only, "run only these cases")->delimiter(',');
  check->add_option("--skip", skip, "skip these cases")->delimiter(',');
  check->add_option("--timeout", timeout, "seconds to wait for the first reply (default 5)")
      ->check(CLI::Range(0.1, 3600.0));

  // plot is shared by load and merge; only the parsed subcommand can set it.
  std::string sessionsFile, loadHost = "127.0.0.1", plot;
  int local = 0;
  remoteprobe::LoadOptions lopts;
  CLI::App* load = app.add_subcommand(
      "load",
      "Drive many sessions on one thread: each starts with a keep-alive and a window size,\n"
      "then types one printable key every interval (erasing the line with Ctrl-U now and then),\n"
      "and the time from each key's datagram to the output that holds it is measured.");
  load->add_option("--sessions", sessionsFile,
                   "file of '<host> <port> <key>' or 'READY <port> <key>' lines (- for standard input)");
  load->add_option("--host", loadHost, "host for READY lines (default 127.0.0.1)");
  load->add_option("--local", local, "start remote-test-server --echo --sessions N here and load it")
      ->check(CLI::Range(1, 100000));
  load->add_option("--duration", lopts.durationSeconds, "seconds of typing (default 10)")
      ->check(CLI::Range(0.1, 86400.0));
  load->add_option("--interval", lopts.intervalMs, "milliseconds between keys (default 1000)")
      ->check(CLI::Range(1.0, 3600000.0));
  load->add_option("--loss", lopts.impair.loss, "drop this share of datagrams, both ways")
      ->check(CLI::Range(0.0, 1.0));
  load->add_option("--dup", lopts.impair.dup, "duplicate this share of datagrams")
      ->check(CLI::Range(0.0, 1.0));
  load->add_option("--reorder", lopts.impair.reorder, "hold back this share of datagrams")
      ->check(CLI::Range(0.0, 1.0));
  load->add_option("--delay", lopts.impair.delayMs, "longest hold-back in ms (default 50)")
      ->check(CLI::Range(1, 60000));
  load->add_option("--seed", lopts.seed, "seed of the impairment and the key timing (default 1)");
  bool loadJson = false;
  load->add_flag("--json", loadJson, "print the summary as one JSON object");
  load->add_option("--plot", plot, "draw the latency percentiles into this SVG file");

  std::vector<std::string> mergeFiles;
  bool mergeJson = false;
  CLI::App* merge = app.add_subcommand("merge", "Combine the JSON summaries of several load runs.");
  merge->add_option("files", mergeFiles, "JSON summaries written by load --json")->required();
  merge->add_flag("--json", mergeJson, "print the combined summary as JSON");
  merge->add_option("--plot", plot, "draw one percentile curve per run into this SVG file");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports through exceptions; they end here, as an exit status.
    const int rc = app.exit(e);
    // app.exit prints help or the parse error; a zero status, as for help, stays 0 and everything
    // else becomes the usage status 2.
    return rc == 0 ? 0 : kUsageError;
  }
  if (check->parsed()) {
    remoteprobe::CheckOptions opts;
    opts.only = CaseList(only);
    opts.skip = CaseList(skip);
    opts.timeoutSeconds = timeout;
    // The progress line is shown only when standard error is a terminal.
    opts.progress = isatty(STDERR_FILENO) != 0;
    return Check(host, port, key, opts, json);
  }
  if (load->parsed()) {
    // Exactly one source of sessions is allowed: the test is true when both or neither of --local
    // and --sessions were given.
    if ((local > 0) == !sessionsFile.empty()) Fail("remote-probe: load needs --local N or --sessions FILE\n");
    // The local server lives until this block returns, so it keeps serving through RunLoad and is
    // stopped after the report.
    LocalServer server;
    std::string text;
    if (local > 0) {
      std::string err;
      if (!server.Start(local, lopts.durationSeconds, err)) Fail("remote-probe: " + err + "\n");
      text = server.ready;
    } else if (sessionsFile == "-") {
      text = ReadAll(std::cin);
    } else {
      std::ifstream f(sessionsFile);
      if (!f) Fail("remote-probe: cannot read " + sessionsFile + "\n");
      text = ReadAll(f);
    }
    auto targets = remoteprobe::ParseTargets(text, loadHost);
    // The session text holds keys and is wiped as soon as it is parsed.
    OPENSSL_cleanse(text.data(), text.size());
    if (!targets.ok()) Fail("remote-probe: sessions: " + std::string(targets.error().text()) + "\n");
    if (targets.value().empty()) Fail("remote-probe: no sessions to load\n");
    lopts.progress = isatty(STDERR_FILENO) != 0;
    remoteprobe::LoadSummary sum = remoteprobe::RunLoad(targets.value(), lopts);
    const std::string out = loadJson ? remoteprobe::FormatLoadJson(sum) : remoteprobe::FormatLoadText(sum);
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    // The plot is written after the report, so a write failure exits with status 2 even though the
    // report was already printed.
    if (!plot.empty() && !WriteFile(plot, remoteprobe::PlotSvg({sum}))) {
      Fail("remote-probe: cannot write " + plot + "\n");
    }
    // 1 when any session failed to start or never got an authentic reply.
    return sum.failed == 0 ? 0 : 1;
  }
  if (merge->parsed()) {
    std::vector<remoteprobe::LoadSummary> runs;
    remoteprobe::LoadSummary all;
    for (const std::string& path : mergeFiles) {
      std::ifstream f(path);
      if (!f) Fail("remote-probe: cannot read " + path + "\n");
      auto s = remoteprobe::ParseLoadJson(ReadAll(f));
      if (!s.ok()) Fail("remote-probe: " + path + ": " + std::string(s.error().text()) + "\n");
      // A summary without a label is named after its file, so each curve in the plot has a legend.
      if (s.value().label.empty()) s.value().label = path;
      // The merged total feeds the report, while the runs stay apart for one curve each in the
      // plot.
      remoteprobe::MergeInto(all, s.value());
      runs.push_back(std::move(s).value());
    }
    const std::string out = mergeJson ? remoteprobe::FormatLoadJson(all) : remoteprobe::FormatLoadText(all);
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    if (!plot.empty() && !WriteFile(plot, remoteprobe::PlotSvg(runs))) {
      Fail("remote-probe: cannot write " + plot + "\n");
    }
    return all.failed == 0 ? 0 : 1;
  }
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  // CLI11 and the JSON library report by exception; none is expected past
  // their own calls, but none may end the process without a word either.
  try {
    // Any standard exception that escapes Main is printed on one line and becomes status 2.
    return Main(argc, argv);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "remote-probe: %s\n", e.what());
    return kUsageError;
  }
}
