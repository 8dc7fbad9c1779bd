#include "cmd/remote-test/report.h"

namespace remotetest {

bool IsValidUtf8(vesk::ByteView b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    if (b.size() - i < len) return false;
    if (b[i + 1] < lo || b[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (b[i + k] < 0x80 || b[i + k] > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

std::string FormatReport(const vesk::HostInstruction& hi) {
  std::string out;
  if (!hi.Hoststring.empty()) {
    const std::string count = std::to_string(hi.Hoststring.size());
    out += "=== hoststring (" + count + " bytes) ===\n";
    if (IsValidUtf8(hi.Hoststring)) {
      out.append(hi.Hoststring.begin(), hi.Hoststring.end());
    } else {
      out += "(" + count + " raw bytes)";
    }
    out += "\n=== end ===\n";
  }
  if (hi.Width > 0 || hi.Height > 0) {
    out += "=== resize: " + std::to_string(hi.Width) + "x" + std::to_string(hi.Height) + " ===\n";
  }
  return out;
}

std::string FormatDiff(vesk::ByteView diff) {
  // Checked whole first, so nothing of a malformed message is reported; then
  // walked again for the report. Neither pass keeps the decoded
  // instructions, so a message of a million empty ones costs no memory.
  if (const vesk::Error err = vesk::VisitHostMessage(diff, nullptr)) {
    return "unmarshal error: " + std::string(err.text()) + "\n";
  }
  std::string out;
  vesk::VisitHostMessage(diff, [&out](const vesk::HostInstruction& hi) { out += FormatReport(hi); });
  return out;
}

}  // namespace remotetest
