// A test peer in the server role that reports, one line per datagram, what
// arrives on the wire, so end-to-end tests can check what remote-test sends.
//
//   wire_peer SECONDS
// prints "READY <port> <base64key>", then for each datagram:
//   DGRAM seq=<n> dir=<0|1> len=<bytes> ok=<0|1> old=<n> new=<n> ack=<n> diff=<hex>
// After the first authentic datagram it sends one host state (output "hello"
// and a 100x30 size) so the client's acknowledgements can be checked. Exits
// after SECONDS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/test_peer.h"
#include "vesk/compress.h"
#include "vesk/fragment.h"
#include "vesk/pb.h"
#include "vesk/transport.h"

namespace {

std::string Hex(vesk::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Opens a single-fragment datagram by hand and prints its instruction.
void Describe(const vesk::OCB& ocb, vesk::ByteView wire) {
  if (wire.size() < vesk::kMinDatagramSize) {
    std::printf("DGRAM short len=%zu\n", wire.size());
    return;
  }
  const std::uint64_t dirSeq = vesk::LoadBE64(wire.data());
  vesk::Bytes nonce(4);
  nonce.insert(nonce.end(), wire.begin(), wire.begin() + 8);
  const vesk::Bytes plain = ocb.Decrypt(nonce, wire.subspan(8));
  vesk::TransportInstruction ti;
  bool ok = false;
  if (plain.size() >= 14) {
    auto f = vesk::UnmarshalFragment(vesk::ByteView(plain).subspan(4));
    ok = f && f->FragmentNum == 0 && f->Final && !ti.Unmarshal(vesk::zlibDecompress(f->Payload));
  }
  std::printf("DGRAM seq=%llu dir=%d len=%zu ok=%d old=%llu new=%llu ack=%llu diff=%s\n",
              static_cast<unsigned long long>(dirSeq & vesk::kSeqMask),
              static_cast<int>(dirSeq >> 63), wire.size(), ok ? 1 : 0,
              static_cast<unsigned long long>(ti.OldNum),
              static_cast<unsigned long long>(ti.NewNum),
              static_cast<unsigned long long>(ti.AckNum), Hex(ti.Diff).c_str());
  (void)std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 12;
  TestPeer self = StartTestPeer();
  const int sock = self.sock;
  const vesk::OCB* ocb = self.ocb.get();
  auto transport = vesk::NewTransport(*ocb, true);

  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  bool answered = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      std::uint8_t buf[65536];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLen);
      if (n < 0) continue;
      Describe(*ocb, {buf, static_cast<std::size_t>(n)});
      const auto before = transport->LastRecv();
      transport->Recv({buf, static_cast<std::size_t>(n)});
      if (transport->LastRecv() != before) {
        peer = from;
        peerLen = fromLen;
      }
      if (peerLen != 0 && !answered) {
        vesk::HostInstruction hi;
        hi.Hoststring = {'h', 'e', 'l', 'l', 'o'};
        hi.Width = 100;
        hi.Height = 30;
        transport->SetPending(vesk::MarshalHostMessage({hi}));
        answered = true;
      }
    }
    if (peerLen != 0) {
      for (const auto& d : transport->Tick()) {
        sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
      }
    }
  }
  return 0;
}
