// What remote-test prints for the host messages it receives.
#ifndef CMD_REMOTE_TEST_REPORT_H_
#define CMD_REMOTE_TEST_REPORT_H_

#include <string>

#include "vesk/base.h"
#include "vesk/pb.h"

namespace remotetest {

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(vesk::ByteView b);

// The report for one host instruction: its output (when it has any), then its
// size (when either dimension is positive). Empty when there is nothing to
// report. The output bytes are copied in as they are, never used as a format.
std::string FormatReport(const vesk::HostInstruction& hi);

// The whole console output for one received diff: every instruction's report,
// or the unmarshal error line alone.
std::string FormatDiff(vesk::ByteView diff);

}  // namespace remotetest

#endif  // CMD_REMOTE_TEST_REPORT_H_
