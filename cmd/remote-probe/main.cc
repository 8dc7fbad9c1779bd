// remote-probe: verdicts and measurements for servers of the protocol.
//
//   remote-probe check <host> <port> <base64key|-> [--json] [--only CASE,...]
//                      [--skip CASE,...] [--timeout SECONDS]
//
// Exit status: 0 when no case failed, 1 when one did, 2 for usage and
// start-up errors.
#include <openssl/crypto.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <string>

#include "cmd/remote-probe/check.h"
#include "net/address.h"
#include "vesk/base64.h"
#include "vesk/ocb.h"

namespace {

constexpr int kUsageError = 2;

[[noreturn]] void Fail(const std::string& line) {
  (void)std::fputs(line.c_str(), stderr);
  std::_Exit(kUsageError);
}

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

int Check(const std::string& host, const std::string& portText, const std::string& keyArg,
          const remoteprobe::CheckOptions& opts, bool json) {
  // Read exactly as remote-test reads them, with the same one-line errors.
  const std::int64_t port = net::ParsePort(portText);
  std::string keyText;
  const bool keyFromStdin = keyArg == "-";
  if (keyFromStdin) keyText = net::ReadKeyLine(STDIN_FILENO);
  vesk::Result<vesk::Bytes> key = vesk::DecodeBase64Key(keyFromStdin ? keyText : keyArg);
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!key.ok()) Fail("bad key: " + std::string(key.error().text()) + "\n");
  if (key.value().size() != vesk::kOcbKeySize) {
    Fail("ocb: ocb: key must be 16 bytes, got " + std::to_string(key.value().size()) + "\n");
  }
  auto addr = net::ResolveUdp(net::AddressText(host, port));
  if (!addr.ok()) Fail("resolve: " + std::string(addr.error().text()) + "\n");
  auto probe = net::DialUdp(addr.value());
  if (!probe.ok()) Fail("dial: " + std::string(probe.error().text()) + "\n");
  close(probe.value());

  const remoteprobe::CheckReport report = remoteprobe::RunCheck(addr.value(), key.value(), opts);
  OPENSSL_cleanse(key.value().data(), key.value().size());
  const std::string out = json ? remoteprobe::FormatJson(report) : remoteprobe::FormatText(report);
  (void)std::fwrite(out.data(), 1, out.size(), stdout);
  return report.failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"remote-probe: verdicts and measurements for servers of the remote-terminal "
               "protocol.\nExit status: 0 when nothing failed, 1 when a case failed, 2 for "
               "usage and start-up errors."};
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
  check->add_option("--only", only, "run only these cases")->delimiter(',');
  check->add_option("--skip", skip, "skip these cases")->delimiter(',');
  check->add_option("--timeout", timeout, "seconds to wait for the first reply (default 5)")
      ->check(CLI::Range(0.1, 3600.0));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports through exceptions; they end here, as an exit status.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kUsageError;
  }
  if (check->parsed()) {
    remoteprobe::CheckOptions opts;
    opts.only = CaseList(only);
    opts.skip = CaseList(skip);
    opts.timeoutSeconds = timeout;
    opts.progress = isatty(STDERR_FILENO) != 0;
    return Check(host, port, key, opts, json);
  }
  return kUsageError;
}
