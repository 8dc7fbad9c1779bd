// An echo server that breaks one rule of the protocol on demand, to prove
// that each case of `remote-probe check` can fail. Without a fault it is a
// correct echo server: each keystroke message is answered at once with the
// keys, each size with the size, every state acknowledged, a keep-alive
// after a second of quiet.
//
//   fault_server [--fault NAME]
// prints "READY <port> <base64key>" and serves one client until it has been
// silent for 30 s. The faults:
//   silent        never answers
//   wrong-key     seals with a key other than the one printed
//   stuck-seq     every datagram carries sequence number 1
//   no-timestamp  never echoes the client's timestamp
//   no-ack        never acknowledges the client's states
//   long-silence  sends nothing while it has nothing to say (no keep-alives)
//   no-echo       acknowledges keys but never echoes them
//   cut-output    echoes at most 1000 bytes of any message
//   replay-twice  applies a datagram replayed byte for byte again
//   early-floor   raises its replay floor before authenticating
//   stale-address keeps answering the address it first heard from
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "tests/test_peer.h"
#include "vesk/compress.h"
#include "vesk/fragment.h"
#include "vesk/pb.h"
#include "vesk/transport.h"

namespace {

using vesk::Bytes;

struct Faults {
  bool silent = false, wrongKey = false, stuckSeq = false, noTimestamp = false, noAck = false;
  bool longSilence = false, noEcho = false, cutOutput = false, replayTwice = false;
  bool earlyFloor = false, staleAddress = false;
};

bool ParseFault(const std::string& name, Faults& f) {
  if (name == "silent") f.silent = true;
  else if (name == "wrong-key") f.wrongKey = true;
  else if (name == "stuck-seq") f.stuckSeq = true;
  else if (name == "no-timestamp") f.noTimestamp = true;
  else if (name == "no-ack") f.noAck = true;
  else if (name == "long-silence") f.longSilence = true;
  else if (name == "no-echo") f.noEcho = true;
  else if (name == "cut-output") f.cutOutput = true;
  else if (name == "replay-twice") f.replayTwice = true;
  else if (name == "early-floor") f.earlyFloor = true;
  else if (name == "stale-address") f.staleAddress = true;
  else return false;
  return true;
}

class Server {
 public:
  Server(int sock, const vesk::OCB& recvOcb, const vesk::OCB& sendOcb, const Faults& f)
      : sock_(sock),
        sendOcb_(sendOcb),
        f_(f),
        transport_(vesk::NewTransport(recvOcb, /*isServer=*/true)) {}

  void Run() {
    std::uint8_t buf[65536];
    vesk::TimePoint lastSend = now();
    for (;;) {
      pollfd p{sock_, POLLIN, 0};
      const int rc = poll(&p, 1, 50);
      if (rc > 0) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLen);
        if (n > 0 && onDatagram({buf, static_cast<std::size_t>(n)}, from, fromLen)) {
          lastSend = now();
        }
      }
      if (now() - transport_->LastRecv() > 30 * vesk::kSecond) return;
      if (peerLen_ != 0 && !f_.silent && !f_.longSilence && now() - lastSend >= vesk::kSecond) {
        sendState({});
        lastSend = now();
      }
    }
  }

 private:
  static vesk::TimePoint now() { return vesk::RealClock().Now(); }

  // Returns whether it answered.
  bool onDatagram(vesk::ByteView wire, const sockaddr_storage& from, socklen_t fromLen) {
    if (f_.earlyFloor && wire.size() >= 8) {
      // The floor moves on the header alone, before the tag is checked.
      const std::uint64_t seq = vesk::LoadBE64(wire.data()) & vesk::kSeqMask;
      if (floor_ != 0 && seq <= floor_) return false;
      floor_ = seq;
    }
    const std::uint64_t before = transport_->AuthenticCount();
    Bytes diff = transport_->Recv(wire);
    if (transport_->AuthenticCount() == before) {
      // A replay of a datagram that carried keys: apply it again.
      if (f_.replayTwice) {
        for (const auto& [w, d] : seen_) {
          if (vesk::ByteView(w).size() == wire.size() &&
              std::equal(w.begin(), w.end(), wire.begin())) {
            return answer(d);
          }
        }
      }
      return false;
    }
    if (peerLen_ == 0 || !f_.staleAddress) {
      std::memcpy(&peer_, &from, fromLen);
      peerLen_ = fromLen;
    }
    if (f_.replayTwice && !diff.empty()) {
      seen_.emplace_back(Bytes(wire.begin(), wire.end()), diff);
      if (seen_.size() > 64) seen_.pop_front();
    }
    return answer(diff);
  }

  bool answer(const Bytes& diff) {
    if (f_.silent) return false;
    const vesk::UserMessage m = vesk::UnmarshalUserMessage(diff);
    std::vector<vesk::HostInstruction> out;
    for (const auto& u : m.instrs) {
      if (!u.Keys.empty() && !f_.noEcho) {
        vesk::HostInstruction h;
        h.Hoststring = u.Keys;
        if (f_.cutOutput && h.Hoststring.size() > 1000) h.Hoststring.resize(1000);
        out.push_back(std::move(h));
      }
      if (u.Width > 0 || u.Height > 0) {
        vesk::HostInstruction h;
        h.Width = u.Width;
        h.Height = u.Height;
        out.push_back(std::move(h));
      }
    }
    // Answer with output, or with an acknowledgement owed; a keep-alive of
    // the client's owes nothing.
    const std::uint64_t ackNum = transport_->Snapshot().ackNum;
    if (out.empty() && ackNum == lastAck_) return false;
    lastAck_ = ackNum;
    sendState(out.empty() ? Bytes{} : vesk::MarshalHostMessage(out));
    return true;
  }

  void sendState(const Bytes& diff) {
    const vesk::Transport::State st = transport_->Snapshot();
    vesk::TransportInstruction ti;
    ti.ProtocolVersion = vesk::kProtocolVersion;
    if (!diff.empty()) ++sentNum_;
    ti.OldNum = st.ackedByRemote;
    ti.NewNum = sentNum_;
    ti.AckNum = f_.noAck ? 0 : st.ackNum;
    ti.Diff = diff;
    const Bytes z = vesk::zlibCompress(ti.Marshal());
    const std::uint16_t ts = vesk::TimestampOf(vesk::RealClock().WallMillis());
    for (const auto& frag : vesk::Fragmentize(sentNum_, z)) {
      Bytes contents(4);
      vesk::StoreBE16(contents.data(), ts);
      vesk::StoreBE16(contents.data() + 2, f_.noTimestamp ? 0 : st.lastTS);
      frag.AppendWire(contents);
      Bytes wire(8);
      seq_ = f_.stuckSeq ? 1 : seq_ + 1;
      vesk::StoreBE64(wire.data(), vesk::kDirectionBit | seq_);
      std::uint8_t nonce[12] = {};
      std::memcpy(nonce + 4, wire.data(), 8);
      sendOcb_.EncryptAppend({nonce, 12}, contents, wire);
      (void)sendto(sock_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&peer_),
                   peerLen_);
    }
  }

  int sock_;
  const vesk::OCB& sendOcb_;
  const Faults& f_;
  std::unique_ptr<vesk::Transport> transport_;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t sentNum_ = 0;
  std::uint64_t floor_ = 0;
  std::uint64_t lastAck_ = 0;
  std::deque<std::pair<Bytes, Bytes>> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  Faults f;
  if (argc == 3 && std::string(argv[1]) == "--fault") {
    if (!ParseFault(argv[2], f)) {
      (void)std::fprintf(stderr, "fault_server: unknown fault %s\n", argv[2]);
      return 2;
    }
  } else if (argc != 1) {
    (void)std::fputs("usage: fault_server [--fault NAME]\n", stderr);
    return 2;
  }
  TestPeer peer = StartTestPeer();
  std::unique_ptr<vesk::OCB> other;
  if (f.wrongKey) {
    Bytes key(vesk::kOcbKeySize);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return 1;
    other = std::move(vesk::NewOCB(key)).value();
  }
  Server server(peer.sock, *peer.ocb, other ? *other : *peer.ocb, f);
  server.Run();
  return 0;
}
