// A peer that holds the session key and abuses it: every datagram it sends
// is authentic, but what it carries is built to hurt the receiver. Between
// scenarios it sends a marker state (output "MARK <n>") so a test can check,
// scenario by scenario, that the client keeps working and prints exactly
// what it should.
//
//   hostile_peer
// prints "READY <port> <base64key>", waits for the client's first datagram,
// plays the scenarios, prints "DONE" and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "tests/test_peer.h"
#include "vesk/compress.h"
#include "vesk/fragment.h"
#include "vesk/pb.h"
#include "vesk/transport.h"

namespace {

using vesk::Bytes;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class Hostile {
 public:
  Hostile(int sock, const sockaddr_in& client, const vesk::OCB& ocb)
      : sock_(sock), client_(client), ocb_(ocb) {}

  // Seals contents (timestamps + fragment wire form) under the next number.
  void SendContents(const Bytes& contents) {
    Bytes wire(8);
    vesk::StoreBE64(wire.data(), vesk::kDirectionBit | ++seq_);
    std::uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, wire.data(), 8);
    ocb_.EncryptAppend({nonce, 12}, contents, wire);
    sendto(sock_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
           sizeof client_);
    // Loopback drops what overflows the receiver's buffer: pace the bursts.
    if (++sent_ % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void SendFragment(std::uint64_t id, std::uint16_t num, bool final, vesk::ByteView payload) {
    Bytes contents(4, 0);
    vesk::FragmentView{id, num, final, payload}.AppendWire(contents);
    SendContents(contents);
  }

  // A whole compressed stream as the fragments of a new ID.
  void SendStream(const Bytes& z) {
    const std::uint64_t id = ++id_;
    for (const auto& f : vesk::Fragmentize(id, z)) SendFragment(id, f.FragmentNum, f.Final, f.Payload);
  }

  // A new state on top of the last one, carrying diff.
  void SendState(const Bytes& diff, std::uint64_t newNum = 0, std::uint64_t throwaway = 0) {
    vesk::TransportInstruction ti;
    ti.ProtocolVersion = 2;
    ti.OldNum = last_;
    ti.NewNum = newNum != 0 ? newNum : ++next_;
    ti.ThrowawayNum = throwaway;
    ti.Diff = diff;
    last_ = ti.NewNum;
    SendStream(vesk::zlibCompress(ti.Marshal()));
  }

  void Mark(int n) {
    vesk::HostInstruction hi;
    const std::string text = "MARK " + std::to_string(n);
    hi.Hoststring.assign(text.begin(), text.end());
    SendState(vesk::MarshalHostMessage({hi}));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

  std::uint64_t last_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t id_ = 0;

 private:
  int sock_;
  sockaddr_in client_;
  const vesk::OCB& ocb_;
  std::uint64_t seq_ = 0;
  long sent_ = 0;
};

Bytes HostString(const std::string& s) {
  vesk::HostInstruction hi;
  hi.Hoststring.assign(s.begin(), s.end());
  return vesk::MarshalHostMessage({hi});
}

void Play(Hostile& h, int states) {
  h.Mark(0);

  // 1. One instruction whose fragments add up past 1 MiB: the collection is
  // thrown away at the limit and never completes. Prints nothing.
  {
    const std::uint64_t id = ++h.id_;
    const Bytes chunk(vesk::kFragmentPayloadLimit, 'x');
    for (std::uint16_t i = 0; i < 820; ++i) h.SendFragment(id, i, i == 819, chunk);
  }
  h.Mark(1);

  // 2. Fragment numbers up to 32767 with one-byte payloads, never complete.
  {
    const std::uint64_t id = ++h.id_;
    const Bytes one(1, 'y');
    for (std::uint16_t n : {32767, 1, 16000, 32766, 7}) h.SendFragment(id, n, false, one);
    h.SendFragment(id, 32767, true, one);
    for (int i = 0; i < 500; ++i) h.SendFragment(id, static_cast<std::uint16_t>(100 + i * 61), false, one);
  }
  h.Mark(2);

  // 3. A zlib stream that expands far past 1 MiB: the content is cut at
  // 1 MiB, and here the cut falls where a whole instruction ends, so the
  // client prints its output (which fills most of that MiB).
  {
    vesk::TransportInstruction ti;
    ti.ProtocolVersion = 2;
    ti.OldNum = h.last_;
    ti.NewNum = ++h.next_;
    std::size_t text = vesk::kDecompressLimit - 64;
    Bytes body;
    for (;;) {  // grow the text until the encoding is exactly 1 MiB
      ti.Diff = HostString(std::string(text, 'Z'));
      body = ti.Marshal();
      if (body.size() == vesk::kDecompressLimit) break;
      text += vesk::kDecompressLimit - body.size();
    }
    h.last_ = ti.NewNum;
    for (int i = 0; i < 2 * 1024 * 1024; ++i) body.insert(body.end(), {0x48, 0x00});  // field 9
    std::printf("BOMB %zu\n", text);
    (void)std::fflush(stdout);
    h.SendStream(vesk::zlibCompress(body));
    // And one whose cut lands inside a field: refused, prints nothing.
    ti.NewNum = ++h.next_;
    ti.Diff = HostString(std::string(std::size_t{3} << 20, 'Q'));
    h.SendStream(vesk::zlibCompress(ti.Marshal()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  h.Mark(3);

  // 4. Host messages broken at every level the codec has.
  for (const char* hex : {"1200", "0a0512032205 61", "0a020b00", "0a033a0140", "0a", "80",
                          "0a0412022201", "0a044a025a05", "0a06120422026869 0a01",
                          "0a0a1a0428503018 1a022864", "0a00"}) {
    Bytes b;
    std::string s;
    for (const char* p = hex; *p; ++p) if (*p != ' ') s += *p;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    h.SendState(b);
  }
  h.Mark(4);

  // 5. State and throwaway numbers at the top of the range.
  h.SendState(HostString("HUGE"), kMax - 1, kMax);
  h.SendState(HostString("TOP"), kMax);
  h.next_ = 100;
  h.Mark(5);

  // 6. Thousands of distinct states in a row, each with one byte of output.
  for (int i = 0; i < states; ++i) h.SendState(HostString("."));
  h.Mark(6);
}

// One instruction that decompresses to nearly 1 MiB of empty host
// instructions (two bytes each): half a million records if decoded all at
// once. Prints nothing.
void PlayEmpties(Hostile& h) {
  h.Mark(0);
  vesk::TransportInstruction ti;
  ti.ProtocolVersion = 2;
  ti.OldNum = h.last_;
  ti.NewNum = ++h.next_;
  ti.Diff.reserve(vesk::kDecompressLimit);
  while (ti.Diff.size() + 2 <= vesk::kDecompressLimit - 64) ti.Diff.insert(ti.Diff.end(), {0x0a, 0x00});
  h.last_ = ti.NewNum;
  h.SendStream(vesk::zlibCompress(ti.Marshal()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  h.Mark(1);
}

}  // namespace

// With the argument "empties" only that scenario is played; "states=N" sets
// the length of the last scenario (default 10000).
int main(int argc, char** argv) {
  const bool empties = argc > 1 && std::strcmp(argv[1], "empties") == 0;
  int states = 10000;
  if (argc > 1 && std::strncmp(argv[1], "states=", 7) == 0) states = static_cast<int>(std::strtol(argv[1] + 7, nullptr, 10));
  TestPeer peer = StartTestPeer();
  const int sock = peer.sock;
  int big = 4 << 20;
  (void)setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

  // The client speaks first; its address is where the abuse goes.
  std::uint8_t buf[65536];
  sockaddr_in client{};
  socklen_t cl = sizeof client;
  pollfd p{sock, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return 1;
  recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &cl);

  Hostile h(sock, client, *peer.ocb);
  if (empties) {
    PlayEmpties(h);
  } else {
    Play(h, states);
  }
  std::puts("DONE");
  return 0;
}
