// A scriptable client for end-to-end tests of servers: it types what it is
// told, waits for text in the output, and records everything it receives.
// Built on the event layer, so it acknowledges each state as soon as it
// arrives.
//
//   term_client <port> <base64key> [--out FILE]
// reads commands from standard input, one per line:
//   type TEXT          keys (escapes: \r \n \t \\ \xNN), as one message
//   typefile PATH N    the file's bytes, in messages of N bytes, each sent at once
//   resize W H         a window size
//   expect MS TEXT     wait up to MS ms for TEXT (escapes as for type) in the
//                      output after the previous match; prints "EXPECT ok" or
//                      "EXPECT timeout", with the text
//   wait MS            keep the session running for MS ms
//   mute MS            stop reading and sending for MS ms (a silent client)
// The output bytes go to FILE; each size report is printed as "RESIZE WxH".
// Exit status: the number of expects that timed out (at most 100).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "net/loop.h"
#include "net/session.h"
#include "vesk/base64.h"
#include "vesk/pb.h"

namespace {

using vesk::Bytes;

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'r') out += '\r';
    else if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

class Client final : public net::SessionHandler {
 public:
  explicit Client(std::FILE* out) : out_(out) {}
  void OnDiff(net::UdpSession& /*s*/, vesk::ByteView diff) override {
    (void)vesk::VisitHostMessage(diff, [this](const vesk::HostInstruction& hi) {
      if (!hi.Hoststring.empty()) {
        output_.append(hi.Hoststring.begin(), hi.Hoststring.end());
        if (out_ != nullptr) (void)std::fwrite(hi.Hoststring.data(), 1, hi.Hoststring.size(), out_);
      }
      if (hi.Width > 0 || hi.Height > 0) std::printf("RESIZE %dx%d\n", hi.Width, hi.Height);
    });
  }
  std::string output_;
  std::size_t matched_ = 0;

 private:
  std::FILE* out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)std::fputs("usage: term_client <port> <base64key> [--out FILE]\n", stderr);
    return 100;
  }
  std::FILE* out = nullptr;
  if (argc == 5 && std::string(argv[3]) == "--out") out = std::fopen(argv[4], "wb");
  auto key = vesk::DecodeBase64Key(argv[2]);
  if (!key.ok()) return 100;
  auto ocb = std::move(vesk::NewOCB(key.value())).value();
  auto loop = std::move(net::Loop::New()).value();
  net::ThreadContext ctx;
  Client client(out);
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto s = std::move(net::UdpSession::New(*loop, sock, *ocb, false, ctx, client)).value();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::strtol(argv[1], nullptr, 10)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s->SetPeer(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Keys are sent again until acknowledged, so a lossy link loses none.
  s->transport().SetResendUnacked(true);
  s->transport().ForceNextSend();
  s->Flush();

  auto runFor = [&](vesk::Duration d, const std::function<bool()>& done) {
    const vesk::TimePoint end = loop->Now() + d;
    while (loop->Now() < end && !(done && done())) {
      loop->RunOnce(std::min(end, loop->Now() + 5 * vesk::kMillisecond));
    }
  };
  auto keys = [&](const std::string& text) {
    // One state in flight: the next waits for the acknowledgement.
    runFor(30 * vesk::kSecond, [&] { return !s->transport().DataInFlight(); });
    s->Send(vesk::MarshalUserMessage({vesk::UserInstruction{Bytes(text.begin(), text.end()), 0, 0, {}}}));
  };

  int timeouts = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (cmd == "type") {
      keys(Unescape(rest));
    } else if (cmd == "typefile") {
      std::istringstream r(rest);
      std::string path;
      std::size_t chunk = 4096;
      r >> path >> chunk;
      std::ifstream f(path, std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      for (std::size_t at = 0; at < data.size(); at += chunk) {
        keys(data.substr(at, chunk));
      }
    } else if (cmd == "resize") {
      std::istringstream r(rest);
      std::int64_t w = 0, h = 0;
      r >> w >> h;
      runFor(30 * vesk::kSecond, [&] { return !s->transport().DataInFlight(); });
      s->Send(vesk::MarshalUserMessage(
          {vesk::UserInstruction{{}, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), {}}}));
    } else if (cmd == "expect") {
      std::istringstream r(rest);
      long ms = 0;
      r >> ms;
      std::string text;
      std::getline(r >> std::ws, text);
      text = Unescape(text);
      std::size_t at = std::string::npos;
      runFor(ms * vesk::kMillisecond, [&] {
        at = client.output_.find(text, client.matched_);
        return at != std::string::npos;
      });
      if (at != std::string::npos) {
        client.matched_ = at + text.size();
        std::printf("EXPECT ok %s\n", rest.c_str());
      } else {
        ++timeouts;
        std::printf("EXPECT timeout %s\n", rest.c_str());
      }
    } else if (cmd == "wait") {
      runFor(std::stol(rest) * vesk::kMillisecond, nullptr);
    } else if (cmd == "mute") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    }
    (void)std::fflush(stdout);
  }
  if (out != nullptr) (void)std::fclose(out);
  return std::min(timeouts, 100);
}
