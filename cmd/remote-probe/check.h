// `remote-probe check`: named verdicts on one server of the protocol. Every
// case runs in one session with one client transport, in a fixed order; each
// gives PASS with figures, FAIL with what was expected and what happened, or
// SKIP with the reason.
#ifndef CMD_REMOTE_PROBE_CHECK_H_
#define CMD_REMOTE_PROBE_CHECK_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/address.h"
#include "vesk/base.h"

namespace remoteprobe {

// The cases, in the order they run.
extern const std::vector<std::string> kCases;

struct CaseResult {
  std::string name;
  std::string result;  // "PASS", "FAIL" or "SKIP"
  std::string detail;  // for FAIL and SKIP
  std::vector<std::pair<std::string, double>> figures;
};

struct CheckOptions {
  std::set<std::string> only;  // empty: all
  std::set<std::string> skip;
  double timeoutSeconds = 5;   // for the first reply
  bool progress = false;       // a progress line on standard error
};

struct CheckReport {
  std::vector<CaseResult> cases;
  std::map<std::string, double> counters;
  int passed = 0, failed = 0, skipped = 0;
};

// Runs the cases against the server at addr with key. Never fails as a
// whole: a case that cannot run is a FAIL or a SKIP.
CheckReport RunCheck(const net::UdpAddress& addr, vesk::ByteView key, const CheckOptions& opts);

// "PASS reply rtt_ms=0.41" and so on, then "<n> passed, <m> failed, <k> skipped".
std::string FormatText(const CheckReport& r);
std::string FormatJson(const CheckReport& r);

}  // namespace remoteprobe

#endif  // CMD_REMOTE_PROBE_CHECK_H_
