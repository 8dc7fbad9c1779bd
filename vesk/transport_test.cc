#include "vesk/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "vesk/pb.h"
#include "vesk/test_util.h"

namespace vesk {
namespace {

using testing::Hex;
using testing::Str;
using testing::ToHex;

// A clock the test moves by hand. Both readings move together.
class FakeClock final : public Clock {
 public:
  TimePoint Now() override { return mono_.load(); }
  std::int64_t WallMillis() override { return wallNs_.load() / kMillisecond; }
  void Advance(Duration d) {
    mono_ += d;
    wallNs_ += d;
  }
  void SetWallMillis(std::int64_t ms) { wallNs_ = ms * kMillisecond; }

 private:
  std::atomic<TimePoint> mono_{5'000 * kSecond};
  std::atomic<std::int64_t> wallNs_{1'765'000'000'000 * kMillisecond};
};

const Bytes kKey = Hex("00112233445566778899aabbccddeeff");

std::unique_ptr<OCB> MakeOCB() { return std::move(NewOCB(kKey)).value(); }

// Seals arbitrary contents the way a peer holding the key would, so tests can
// send what a conforming transport never does.
class RawPeer {
 public:
  RawPeer(const OCB& ocb, bool isServer) : ocb_(ocb), dir_(isServer ? kDirectionBit : 0) {}

  Bytes Seal(std::uint64_t seq, ByteView contents) const {
    Bytes wire(8);
    StoreBE64(wire.data(), dir_ | seq);
    Bytes nonce(4);
    nonce.insert(nonce.end(), wire.begin(), wire.end());
    const Bytes sealed = ocb_.Encrypt(nonce, contents);
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    return wire;
  }

  static Bytes Contents(std::uint16_t ts, std::uint16_t reply, const Fragment* f) {
    Bytes c(4);
    StoreBE16(c.data(), ts);
    StoreBE16(c.data() + 2, reply);
    if (f) f->view().AppendWire(c);
    return c;
  }

  // One datagram per fragment of the instruction, with rising sequence numbers
  // and a fragment ID above every earlier one (as a sender's rising state
  // numbers give), so that tests can send state numbers in any order.
  std::vector<Bytes> Send(const TransportInstruction& ti, std::uint16_t ts = 1,
                          std::uint16_t reply = 0) {
    compressed_ = zlibCompress(ti.Marshal());
    std::vector<Bytes> out;
    for (const auto& v : Fragmentize(++id_, compressed_)) {
      Fragment f{v.ID, v.FragmentNum, v.Final, Bytes(v.Payload.begin(), v.Payload.end())};
      out.push_back(Seal(++seq_, Contents(ts, reply, &f)));
    }
    return out;
  }
  Bytes SendOne(const TransportInstruction& ti) {
    auto d = Send(ti);
    EXPECT_EQ(d.size(), 1u);
    return d.front();
  }

  std::uint64_t seq_ = 0;

 private:
  std::uint64_t id_ = 0;
  const OCB& ocb_;
  std::uint64_t dir_;
  Bytes compressed_;
};

TransportInstruction TI(std::uint64_t oldNum, std::uint64_t newNum, Bytes diff = {},
                        std::uint64_t throwaway = 0, std::uint64_t ack = 0) {
  TransportInstruction ti;
  ti.ProtocolVersion = kProtocolVersion;
  ti.OldNum = oldNum;
  ti.NewNum = newNum;
  ti.AckNum = ack;
  ti.ThrowawayNum = throwaway;
  ti.Diff = std::move(diff);
  return ti;
}

// Opens a datagram as its receiver would and reads everything in it.
struct Opened {
  std::uint64_t dirSeq;
  std::uint16_t ts, reply;
  Fragment frag;
  TransportInstruction ti;  // only for single-fragment instructions
};
Opened Open(const OCB& ocb, const Bytes& wire) {
  Opened o{};
  o.dirSeq = LoadBE64(wire.data());
  Bytes nonce(4);
  nonce.insert(nonce.end(), wire.begin(), wire.begin() + 8);
  const Bytes plain = ocb.Decrypt(nonce, ByteView(wire).subspan(8));
  EXPECT_GE(plain.size(), 14u);
  if (plain.size() < 14) return o;
  o.ts = LoadBE16(plain.data());
  o.reply = LoadBE16(plain.data() + 2);
  o.frag = *UnmarshalFragment(ByteView(plain).subspan(4));
  if (o.frag.FragmentNum == 0 && o.frag.Final) {
    EXPECT_FALSE(o.ti.Unmarshal(zlibDecompress(o.frag.Payload)));
  }
  return o;
}

class TransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<OCB> ocb = MakeOCB();
  FakeClock clock;
  std::unique_ptr<Transport> client = NewTransport(*ocb, false, clock);
  std::unique_ptr<Transport> server = NewTransport(*ocb, true, clock);
  RawPeer fromServer{*ocb, true};
  RawPeer fromClient{*ocb, false};
};

TEST_F(TransportTest, NewTransportState) {
  for (bool isServer : {false, true}) {
    auto t = NewTransport(*ocb, isServer, clock);
    const auto s = t->Snapshot();
    EXPECT_EQ(s.receivedNums, std::vector<std::uint64_t>{0});
    EXPECT_EQ(s.rto, kSecond);
    EXPECT_EQ(s.sentNum + s.ackNum + s.ackedByRemote + s.seqOut + s.seqInMax, 0u);
    EXPECT_FALSE(s.seqInMaxSet || s.pendingDataAck || s.rttInit);
    EXPECT_EQ(t->LastRecv(), clock.Now());
    // Direction words: the first datagram carries the sender's direction bit.
    t->ForceNextSend();
    const auto d = t->Tick();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(ToHex(ByteView(d[0]).first(8)),
              isServer ? "80 00 00 00 00 00 00 01" : "00 00 00 00 00 00 00 01");
  }
}

TEST_F(TransportTest, KeepAliveAfterForceNextSend) {
  EXPECT_TRUE(client->Tick().empty());  // nothing queued, rto not reached
  client->ForceNextSend();
  const auto d = client->Tick();
  ASSERT_EQ(d.size(), 1u);
  const Opened o = Open(*ocb, d[0]);
  EXPECT_EQ(o.ts, TimestampOf(clock.WallMillis()));
  EXPECT_EQ(o.reply, 0);
  EXPECT_EQ(o.frag.ID, 0u);
  EXPECT_EQ(o.ti, TI(0, 0));
  EXPECT_EQ(d[0].size(), 8 + 4 + 10 + o.frag.Payload.size() + 16);
  EXPECT_EQ(client->Snapshot().sentNum, 0u);
  clock.Advance(20 * kMillisecond);
  EXPECT_TRUE(client->Tick().empty());
}

TEST_F(TransportTest, PendingDiffLeavesOnceUnderANewStateNumber) {
  client->SetPending(Str("first"));
  client->SetPending(Str("second"));
  auto d = client->Tick();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(Open(*ocb, d[0]).ti, TI(0, 1, Str("second")));
  // Later sends repeat the state number with an empty diff.
  clock.Advance(kSecond);
  d = client->Tick();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(Open(*ocb, d[0]).ti, TI(0, 1));
  EXPECT_EQ(Open(*ocb, d[0]).frag.ID, 1u);
  // An empty SetPending withdraws what was queued.
  client->SetPending(Str("third"));
  client->SetPending({});
  client->ForceNextSend();
  d = client->Tick();
  EXPECT_EQ(Open(*ocb, d[0]).ti, TI(0, 1));
  EXPECT_EQ(client->Snapshot().sentNum, 1u);
}

// Idle sends at the smaller of rto and 3 s, with a tick every 20 ms.
TEST_F(TransportTest, IdleSendInterval) {
  auto firstSendAfter = [&](Transport& t) {
    for (Duration waited = 20 * kMillisecond; waited <= 10 * kSecond;
         waited += 20 * kMillisecond) {
      clock.Advance(20 * kMillisecond);
      if (!t.Tick().empty()) return waited;
    }
    return Duration{-1};
  };
  EXPECT_EQ(firstSendAfter(*client), kSecond);  // initial rto
  EXPECT_EQ(firstSendAfter(*client), kSecond);

  // Raise rto above 3 s with a long first sample (4 s -> srtt 4 s, rto 10 s).
  auto t = NewTransport(*ocb, false, clock);
  t->Recv(fromServer.Seal(1, RawPeer::Contents(1, TimestampOf(clock.WallMillis() - 4000), nullptr)));
  ASSERT_EQ(t->RTO(), 10 * kSecond);
  t->ForceNextSend();
  ASSERT_FALSE(t->Tick().empty());
  EXPECT_EQ(firstSendAfter(*t), 3 * kSecond);

  // sinceLastSend exactly equal to rto is due.
  auto u = NewTransport(*ocb, false, clock);
  clock.Advance(kSecond - 1);
  EXPECT_TRUE(u->Tick().empty());
  clock.Advance(1);
  EXPECT_EQ(u->Tick().size(), 1u);
}

// A client and a server exchanging datagrams over a lossless in-memory link.
TEST_F(TransportTest, StatesFlowBothWaysAndAreAcknowledged) {
  client->SetPending(Str("keys"));
  auto d = client->Tick();
  ASSERT_EQ(d.size(), 1u);
  clock.Advance(40 * kMillisecond);
  EXPECT_EQ(server->Recv(d[0]), Str("keys"));
  EXPECT_TRUE(server->Recv(d[0]).empty());  // replayed datagram
  auto s = server->Snapshot();
  EXPECT_EQ(s.ackNum, 1u);
  EXPECT_TRUE(s.pendingDataAck);
  EXPECT_EQ(s.receivedNums, (std::vector<std::uint64_t>{0, 1}));

  // The server owes an acknowledgement and sends output with it.
  server->SetPending(Str("output"));
  d = server->Tick();
  ASSERT_EQ(d.size(), 1u);
  Opened o = Open(*ocb, d[0]);
  EXPECT_EQ(o.ti, TI(0, 1, Str("output"), 0, 1));
  EXPECT_EQ(o.reply, TimestampOf(clock.WallMillis() - 40));  // echoes the client's timestamp
  clock.Advance(60 * kMillisecond);
  EXPECT_EQ(client->Recv(d[0]), Str("output"));
  auto c = client->Snapshot();
  EXPECT_EQ(c.ackedByRemote, 1u);
  EXPECT_EQ(c.ackNum, 1u);
  EXPECT_TRUE(c.rttInit);
  EXPECT_EQ(c.srtt, 100 * kMillisecond);  // sent 100 ms before the echo came back

  // The client's next tick acknowledges, based on what the server acknowledged.
  d = client->Tick();
  ASSERT_EQ(d.size(), 1u);
  o = Open(*ocb, d[0]);
  EXPECT_EQ(o.ti, TI(1, 1, {}, 0, 1));
  EXPECT_EQ(Open(*ocb, d[0]).dirSeq, 2u);
  EXPECT_TRUE(server->Recv(d[0]).empty());  // NewNum 1 is already held
  EXPECT_EQ(server->Snapshot().ackedByRemote, 1u);
  EXPECT_TRUE(client->Tick().empty());
}

TEST_F(TransportTest, RoundTripEstimator) {
  const std::int64_t base = 1'765'000'000'000;
  const struct {
    std::uint16_t now16, reply;
    Duration srtt, rttvar, rto;  // -1: unchanged (sample dropped)
  } firsts[] = {
      {1000, 1000, 0, 0, kMinRTO},
      {5, 65530, 11 * kMillisecond, 5'500'000, kMinRTO},
      {30000, 0xffff & (30000 - 30000), 30 * kSecond, 15 * kSecond, kMaxRTO},
      {30001, 0xffff & 65535, -1, -1, -1},  // reply 65535 at 30001 -> 30002 ms, dropped
      {100, 200, -1, -1, -1},               // a reply from the future wraps to 65436
  };
  for (const auto& c : firsts) {
    auto t = NewTransport(*ocb, false, clock);
    RawPeer peer(*ocb, true);
    clock.SetWallMillis(base - (base % 65536) + 65536 + c.now16);
    ASSERT_EQ(TimestampOf(clock.WallMillis()), c.now16);
    // A 30000 ms sample with a reply of 0 never reaches the estimator, so
    // that row uses a reply of 1 and a clock 1 ms later.
    std::uint16_t reply = c.reply;
    if (reply == 0) {
      reply = 1;
      clock.Advance(kMillisecond);
    }
    t->Recv(peer.Seal(1, RawPeer::Contents(7, reply, nullptr)));
    const auto s = t->Snapshot();
    EXPECT_EQ(s.lastTS, 7);
    if (c.srtt < 0) {
      EXPECT_FALSE(s.rttInit) << c.now16;
      EXPECT_EQ(s.rto, kSecond);
    } else {
      EXPECT_EQ(s.srtt, c.srtt) << c.now16;
      EXPECT_EQ(s.rttvar, c.rttvar) << c.now16;
      EXPECT_EQ(s.rto, c.rto) << c.now16;
    }
  }

  // 100 ms then 200 ms: rto 300 ms, then rttvar 62.5, srtt 112.5, rto 362.5 ms.
  auto t = NewTransport(*ocb, false, clock);
  const std::uint16_t sent = TimestampOf(clock.WallMillis());
  clock.Advance(100 * kMillisecond);
  t->Recv(fromServer.Seal(1, RawPeer::Contents(9, sent, nullptr)));
  EXPECT_EQ(t->RTO(), 300 * kMillisecond);
  clock.Advance(100 * kMillisecond);
  t->Recv(fromServer.Seal(2, RawPeer::Contents(9, sent, nullptr)));
  const auto s = t->Snapshot();
  EXPECT_EQ(s.rttvar, 62'500'000);
  EXPECT_EQ(s.srtt, 112'500'000);
  EXPECT_EQ(s.rto, 362'500'000);

  // A reply of 0 gives no sample.
  auto u = NewTransport(*ocb, false, clock);
  clock.SetWallMillis(base - (base % 65536) + 65536 + 10);
  u->Recv(fromServer.Seal(3, RawPeer::Contents(9, 0, nullptr)));
  EXPECT_FALSE(u->Snapshot().rttInit);
}

// Datagrams the receive path refuses, and how far each one gets.
TEST_F(TransportTest, DatagramRefusals) {
  const Bytes good = fromServer.SendOne(TI(0, 1, Str("x")));  // sequence 1
  // Too short: never opened.
  EXPECT_TRUE(client->Recv(ByteView(good).first(23)).empty());
  // The client's own datagram reflected back.
  client->ForceNextSend();
  EXPECT_TRUE(client->Recv(client->Tick()[0]).empty());
  EXPECT_FALSE(client->Snapshot().seqInMaxSet);
  // Tampered: fails to open, leaves the floor where it was.
  for (std::size_t byte : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{20}, good.size() - 1}) {
    Bytes bad = good;
    bad[byte] ^= 0x10;
    EXPECT_TRUE(client->Recv(bad).empty()) << byte;
  }
  EXPECT_FALSE(client->Snapshot().seqInMaxSet);
  // A wrong key fails the same way.
  auto otherOcb = std::move(NewOCB(Hex("ffeeddccbbaa99887766554433221100"))).value();
  EXPECT_TRUE(client->Recv(RawPeer(*otherOcb, true).SendOne(TI(0, 1, Str("x")))).empty());
  EXPECT_FALSE(client->Snapshot().seqInMaxSet);

  EXPECT_EQ(client->Recv(good), Str("x"));
  EXPECT_EQ(client->Snapshot().seqInMax, 1u);
  // Replayed and reordered sequence numbers are refused before opening.
  EXPECT_TRUE(client->Recv(good).empty());
  const Bytes third = fromServer.Seal(3, RawPeer::Contents(1, 0, nullptr));
  const Bytes second = fromServer.Seal(2, RawPeer::Contents(1, 0, nullptr));
  client->Recv(third);
  client->Recv(second);
  EXPECT_EQ(client->Snapshot().seqInMax, 3u);
}

TEST_F(TransportTest, FirstDatagramMayCarrySequenceZero) {
  EXPECT_TRUE(client->Recv(fromServer.Seal(0, RawPeer::Contents(5, 0, nullptr))).empty());
  auto s = client->Snapshot();
  EXPECT_TRUE(s.seqInMaxSet);
  EXPECT_EQ(s.seqInMax, 0u);
  EXPECT_EQ(s.lastTS, 5);
  EXPECT_TRUE(client->Recv(fromServer.Seal(0, RawPeer::Contents(6, 0, nullptr))).empty());
  EXPECT_EQ(client->Snapshot().lastTS, 5);
}

// Short contents: under 4 bytes changes nothing; 4 to 13 bytes updates the
// timestamps and the floor but carries no fragment.
TEST_F(TransportTest, ShortContents) {
  const Bytes three = fromServer.Seal(4, Hex("00 07 00"));
  EXPECT_TRUE(client->Recv(three).empty());
  EXPECT_FALSE(client->Snapshot().seqInMaxSet);

  clock.Advance(kSecond);
  const std::uint16_t reply = TimestampOf(clock.WallMillis() - 50);
  EXPECT_TRUE(client->Recv(fromServer.Seal(5, RawPeer::Contents(0x0102, reply, nullptr))).empty());
  auto s = client->Snapshot();
  EXPECT_EQ(s.seqInMax, 5u);
  EXPECT_EQ(s.lastTS, 0x0102);
  EXPECT_EQ(s.srtt, 50 * kMillisecond);
  EXPECT_EQ(client->LastRecv(), clock.Now());

  Bytes thirteen = RawPeer::Contents(0x0304, 0, nullptr);
  thirteen.resize(13, 0xaa);
  EXPECT_TRUE(client->Recv(fromServer.Seal(6, thirteen)).empty());
  s = client->Snapshot();
  EXPECT_EQ(s.seqInMax, 6u);
  EXPECT_EQ(s.lastTS, 0x0304);
  EXPECT_EQ(s.receivedNums, std::vector<std::uint64_t>{0});
}

TEST_F(TransportTest, HeldAndUnheldStates) {
  // NewNum 0 is held from the start.
  EXPECT_TRUE(client->Recv(fromServer.SendOne(TI(0, 0, Str("a")))).empty());
  // A base state that is not held: refused, but AckNum and caps still count.
  TransportInstruction unheld = TI(9, 10, Str("b"), 0, 4);
  unheld.PivelCaps = Hex("01 07");
  EXPECT_TRUE(client->Recv(fromServer.SendOne(unheld)).empty());
  auto s = client->Snapshot();
  EXPECT_EQ(s.ackedByRemote, 4u);
  EXPECT_EQ(s.receivedNums, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(client->HasCap(7));
  EXPECT_FALSE(client->HasCap(2));
  EXPECT_EQ(client->RemoteCaps(), Hex("01 07"));

  // An accepted state with an empty diff returns nothing but is recorded,
  // and owes no urgent acknowledgement.
  EXPECT_TRUE(client->Recv(fromServer.SendOne(TI(0, 3))).empty());
  s = client->Snapshot();
  EXPECT_EQ(s.receivedNums, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(s.ackNum, 3u);
  EXPECT_FALSE(s.pendingDataAck);
  // A lower new state is accepted and lowers ackNum; a lower AckNum does not
  // lower ackedByRemote.
  EXPECT_EQ(client->Recv(fromServer.SendOne(TI(0, 2, Str("c"), 0, 1))), Str("c"));
  s = client->Snapshot();
  EXPECT_EQ(s.ackNum, 2u);
  EXPECT_EQ(s.ackedByRemote, 4u);
  EXPECT_TRUE(s.pendingDataAck);
  // The same state again (a retransmission) is refused.
  EXPECT_TRUE(client->Recv(fromServer.SendOne(TI(0, 2, Str("c")))).empty());
}

TEST_F(TransportTest, UrgentAckSendsEvenWhenAckNumIsNotNew) {
  ASSERT_EQ(client->Recv(fromServer.SendOne(TI(0, 5, Str("a")))), Str("a"));
  ASSERT_EQ(client->Tick().size(), 1u);  // acknowledges 5
  ASSERT_EQ(client->Recv(fromServer.SendOne(TI(0, 4, Str("b")))), Str("b"));
  const auto s = client->Snapshot();
  EXPECT_LT(s.ackNum, s.sentAckNum + 1);  // no ackDue...
  EXPECT_TRUE(s.pendingDataAck);          // ...but urgentAck
  EXPECT_EQ(client->Tick().size(), 1u);
  EXPECT_TRUE(client->Tick().empty());
}

TEST_F(TransportTest, ThrowawayPrunesHeldStates) {
  for (auto [o, n] : {std::pair{0, 3}, {3, 5}, {5, 7}}) {
    ASSERT_EQ(client->Recv(fromServer.SendOne(TI(o, n, Str("d")))), Str("d"));
  }
  ASSERT_EQ(client->Snapshot().receivedNums, (std::vector<std::uint64_t>{0, 3, 5, 7}));
  EXPECT_EQ(client->Recv(fromServer.SendOne(TI(3, 9, Str("e"), 5))), Str("e"));
  auto s = client->Snapshot();
  EXPECT_EQ(s.throwawayNum, 5u);
  EXPECT_EQ(s.receivedNums, (std::vector<std::uint64_t>{5, 7, 9}));
  // A throwaway number not above the stored one prunes nothing.
  EXPECT_EQ(client->Recv(fromServer.SendOne(TI(5, 11, Str("f"), 4))), Str("f"));
  EXPECT_EQ(client->Snapshot().receivedNums, (std::vector<std::uint64_t>{5, 7, 9, 11}));
}

TEST_F(TransportTest, HeldStatesAreCappedAt128) {
  for (std::uint64_t n = 1; n <= 127; ++n) {
    ASSERT_EQ(client->Recv(fromServer.SendOne(TI(n - 1, n, Str("s")))), Str("s"));
  }
  auto s = client->Snapshot();
  ASSERT_EQ(s.receivedNums.size(), 128u);
  EXPECT_EQ(s.receivedNums.front(), 0u);
  ASSERT_EQ(client->Recv(fromServer.SendOne(TI(127, 128, Str("s")))), Str("s"));
  s = client->Snapshot();
  EXPECT_EQ(s.receivedNums.size(), 128u);
  EXPECT_EQ(s.receivedNums.front(), 1u);  // the initial 0 went first
  EXPECT_EQ(s.receivedNums.back(), 128u);
}

// An instruction too big for one datagram: consecutive sequence numbers, one
// timestamp, one ID; delivered out of order it completes on the last one.
TEST_F(TransportTest, MultiFragmentInstructionOutOfOrder) {
  std::mt19937_64 rng(8);
  const Bytes big = testing::RandomBytes(rng, 5000);  // incompressible
  server->SetPending(big);
  auto d = server->Tick();
  ASSERT_GE(d.size(), 4u);
  std::uint16_t ts = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const Opened o = Open(*ocb, d[i]);
    EXPECT_EQ(o.dirSeq, kDirectionBit | (i + 1));
    EXPECT_EQ(o.frag.ID, 1u);
    EXPECT_EQ(o.frag.FragmentNum, i);
    if (i == 0) ts = o.ts;
    EXPECT_EQ(o.ts, ts);
    EXPECT_LE(d[i].size(), 1338u);
  }
  // Sequence order must rise, so deliver the fragments in order but feed the
  // reordering through a second sender whose numbering matches.
  const std::vector<std::size_t> order = {2, 0, 3, 1};
  RawPeer peer(*ocb, true);
  TransportInstruction ti = TI(0, 1, big);
  std::vector<Bytes> frags = peer.Send(ti);
  ASSERT_EQ(frags.size(), 4u);
  // Reseal in the chosen order so sequence numbers still rise.
  std::vector<Bytes> plain;
  for (const Bytes& w : frags) {
    Bytes nonce(4);
    nonce.insert(nonce.end(), w.begin(), w.begin() + 8);
    plain.push_back(ocb->Decrypt(nonce, ByteView(w).subspan(8)));
  }
  Bytes got;
  for (std::size_t k = 0; k < order.size(); ++k) {
    Bytes r = client->Recv(peer.Seal(++peer.seq_, plain[order[k]]));
    if (k + 1 < order.size()) {
      EXPECT_TRUE(r.empty());
      EXPECT_EQ(client->Snapshot().seqInMax, peer.seq_);
    } else {
      got = std::move(r);
    }
  }
  EXPECT_EQ(got, big);
  // And the server's own datagrams reassemble at a client in order.
  auto c2 = NewTransport(*ocb, false, clock);
  Bytes r;
  for (const Bytes& w : d) r = c2->Recv(w);
  EXPECT_EQ(r, big);
}

// Malformed contents of authentic datagrams end in a refusal.
TEST_F(TransportTest, AuthenticGarbageIsRefused) {
  Fragment f{1, 0, true, Hex("78 9c 01 02")};  // broken zlib
  EXPECT_TRUE(client->Recv(fromServer.Seal(1, RawPeer::Contents(1, 0, &f))).empty());
  f.Payload = zlibCompress(Hex("32 05 61"));  // truncated instruction
  EXPECT_TRUE(client->Recv(fromServer.Seal(2, RawPeer::Contents(1, 0, &f))).empty());
  f.Payload = {};
  EXPECT_TRUE(client->Recv(fromServer.Seal(3, RawPeer::Contents(1, 0, &f))).empty());
  EXPECT_EQ(client->Snapshot().receivedNums, std::vector<std::uint64_t>{0});
  EXPECT_EQ(client->Snapshot().seqInMax, 3u);
}

// A lossy, duplicating, reordering link: whatever arrives, each state is
// delivered at most once and in a form the sender sent.
TEST_F(TransportTest, LossyLinkDeliversEachStateAtMostOnce) {
  std::mt19937_64 rng(21);
  std::deque<Bytes> link;
  std::vector<Bytes> delivered;
  for (int step = 0; step < 400; ++step) {
    if (step % 20 == 0) client->SetPending({'k', static_cast<std::uint8_t>(step / 20)});
    for (Bytes& d : client->Tick()) {
      if (rng() % 10 == 0) continue;                 // lost
      if (rng() % 10 == 0) link.push_back(d);        // duplicated
      if (rng() % 5 == 0 && !link.empty()) {         // reordered
        link.push_front(std::move(d));
      } else {
        link.push_back(std::move(d));
      }
    }
    while (!link.empty()) {
      Bytes d = std::move(link.front());
      link.pop_front();
      if (rng() % 20 == 0) d[rng() % d.size()] ^= 1;  // corrupted
      Bytes diff = server->Recv(d);
      if (!diff.empty()) delivered.push_back(std::move(diff));
    }
    clock.Advance(20 * kMillisecond);
    server->Tick();
  }
  std::set<std::string> seen;
  for (const Bytes& d : delivered) {
    EXPECT_TRUE(seen.insert(std::string(d.begin(), d.end())).second) << "delivered twice";
    EXPECT_EQ(d[0], 'k');
  }
  EXPECT_GT(delivered.size(), 10u);
}

// One thread ticks every millisecond while another feeds Recv: run under
// TSan this checks the locking.
TEST_F(TransportTest, ConcurrentTickAndRecv) {
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      server->SetPending(Str("out"));
      server->Tick();
      client->Tick();
      clock.Advance(kMillisecond);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int accepted = 0;
  for (std::uint64_t n = 1; n <= 300; ++n) {
    if (!client->Recv(fromServer.SendOne(TI(n - 1, n, Str("x"), 0, 0))).empty()) ++accepted;
    client->RTO();
    client->LastRecv();
  }
  stop = true;
  ticker.join();
  EXPECT_EQ(accepted, 300);
}

// NextDue names exactly the first time at which Tick sends: one nanosecond
// before it Tick returns nothing, at it Tick returns datagrams. Each scenario
// sets up a transport and is checked from its current state.
TEST_F(TransportTest, NextDueIsTheFirstTimeTickSends) {
  const struct {
    const char* name;
    std::function<void(Transport&)> setUp;
  } cases[] = {
      {"new transport: the initial rto", [](Transport&) {}},
      {"forced send: now", [](Transport& t) { t.ForceNextSend(); }},
      {"data queued: now", [](Transport& t) { t.SetPending(Str("k")); }},
      {"after a send: rto later",
       [](Transport& t) {
         t.ForceNextSend();
         t.Tick();
       }},
      {"acknowledgement owed: now",
       [this](Transport& t) { t.Recv(fromServer.SendOne(TI(0, 1, Str("o")))); }},
      {"rto at its 250 ms floor",
       [this](Transport& t) {
         t.Recv(fromServer.Seal(++fromServer.seq_,
                                RawPeer::Contents(1, TimestampOf(clock.WallMillis()), nullptr)));
         t.ForceNextSend();
         t.Tick();
       }},
      {"rto above 3 s: the keep-alive interval",
       [this](Transport& t) {
         t.Recv(fromServer.Seal(++fromServer.seq_,
                                RawPeer::Contents(1, TimestampOf(clock.WallMillis() - 4000),
                                                  nullptr)));
         t.ForceNextSend();
         t.Tick();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTransport(*ocb, false, clock);
    clock.Advance(7 * kMillisecond);
    c.setUp(*t);
    const TimePoint due = t->NextDue();
    if (due > clock.Now()) {
      clock.Advance(due - clock.Now() - 1);
      EXPECT_TRUE(t->Tick().empty());
      clock.Advance(1);
    } else {
      EXPECT_EQ(due, clock.Now());
    }
    EXPECT_FALSE(t->Tick().empty());
    // After that send, the next due time is again min(rto, 3 s) away.
    EXPECT_EQ(t->NextDue(), clock.Now() + std::min(t->RTO(), kKeepAliveInterval));
  }
}

// Two threads receive at once. The replay floor must end at the highest
// number accepted, so a replay of that datagram is refused; it once went
// down when a lower number finished opening last.
TEST_F(TransportTest, ReplayFloorNeverFallsWithTwoReceivingThreads) {
  CompressionContext ctx;
  constexpr std::uint64_t kPerThread = 8;
  std::vector<Bytes> wire;
  for (std::uint64_t seq = 1; seq <= 2 * kPerThread; ++seq) {
    wire.push_back(fromServer.Seal(seq, RawPeer::Contents(1, 0, nullptr)));
  }
  for (int trial = 0; trial < 500; ++trial) {
    auto t = NewTransport(*ocb, false, clock, &ctx);
    std::atomic<int> ready{0};
    auto feed = [&](std::uint64_t parity) {
      ++ready;
      while (ready < 2) {
      }
      for (std::uint64_t i = parity; i < wire.size(); i += 2) t->Recv(wire[i]);
    };
    std::thread a(feed, 0), b(feed, 1);
    a.join();
    b.join();
    ASSERT_EQ(t->Snapshot().seqInMax, 2 * kPerThread) << "trial " << trial;
    clock.Advance(kMillisecond);
    const TimePoint before = t->LastRecv();
    t->Recv(wire.back());
    ASSERT_EQ(t->LastRecv(), before) << "a replay was accepted in trial " << trial;
  }
}

// Transports that share one compression context (as one thread driving many
// sessions does) keep their sessions apart.
TEST_F(TransportTest, SharedCompressionContext) {
  CompressionContext ctx;
  std::vector<std::unique_ptr<Transport>> clients, servers;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(NewTransport(*ocb, false, clock, &ctx));
    servers.push_back(NewTransport(*ocb, true, clock, &ctx));
  }
  std::mt19937_64 rng(9);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      // Large enough to fragment, so reassembly and inflation reuse buffers.
      const Bytes keys = testing::RandomBytes(rng, 1000 + 3000 * i);
      clients[i]->SetPending(keys);
      Bytes got;
      for (const Bytes& d : clients[i]->Tick()) {
        Bytes r = servers[i]->Recv(d);
        if (!r.empty()) got = std::move(r);
      }
      EXPECT_EQ(got, keys) << "session " << i << " round " << round;
      clock.Advance(kMillisecond);
    }
  }
}

// With the resend policy, a data state goes out again, byte for byte under
// its number, each time rto passes unacknowledged, and nothing else goes
// out meanwhile; once acknowledged, sends are as usual again.
TEST_F(TransportTest, ResendUnackedRepeatsTheSameStateUntilAcknowledged) {
  server->SetResendUnacked(true);
  client->ForceNextSend();
  server->Recv(client->Tick()[0]);  // gives the server a timestamp to echo
  server->SetPending(Str("output"));
  const auto first = server->Tick();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(server->DataInFlight());
  const Opened o1 = Open(*ocb, first[0]);
  EXPECT_EQ(o1.ti.NewNum, 1u);

  // A keystroke arrives: its acknowledgement leaves at once, as an empty
  // instruction under a state number the client holds (0), never under the
  // number in flight.
  client->SetPending(Str("k"));
  EXPECT_EQ(server->Recv(client->Tick()[0]), Str("k"));
  EXPECT_EQ(server->NextDue(), clock.Now());
  const auto ackOnly = server->Tick();
  ASSERT_EQ(ackOnly.size(), 1u);
  EXPECT_EQ(Open(*ocb, ackOnly[0]).ti, TI(0, 0, {}, 0, 1));
  EXPECT_TRUE(client->Recv(ackOnly[0]).empty());
  EXPECT_EQ(client->Snapshot().ackedByRemote, 1u);
  EXPECT_TRUE(server->Tick().empty());
  EXPECT_EQ(server->NextDue(), clock.Now() + std::min(server->RTO(), kMaxResendInterval));
  clock.Advance(std::min(server->RTO(), kMaxResendInterval));
  const auto again = server->Tick();
  ASSERT_EQ(again.size(), 1u);
  const Opened o2 = Open(*ocb, again[0]);
  EXPECT_EQ(o2.frag.ID, 1u);
  EXPECT_EQ(o2.frag.Payload, o1.frag.Payload);  // the same compressed bytes
  EXPECT_GT(o2.dirSeq, o1.dirSeq);

  // The client takes the copy once and acknowledges; the server is then
  // free to send new data.
  EXPECT_EQ(client->Recv(again[0]), Str("output"));
  EXPECT_TRUE(client->Recv(first[0]).empty());  // late original: replay floor
  server->Recv(client->Tick()[0]);
  EXPECT_FALSE(server->DataInFlight());
  server->SetPending(Str("more"));
  const auto next = server->Tick();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(Open(*ocb, next[0]).ti, TI(1, 2, Str("more"), 0, 1));
}

// Both sides resend and both have a state in flight: each side's
// acknowledgement still gets through, so neither waits on the other.
TEST_F(TransportTest, ResendUnackedOnBothSidesDoesNotDeadlock) {
  server->SetResendUnacked(true);
  client->SetResendUnacked(true);
  client->ForceNextSend();
  server->Recv(client->Tick()[0]);
  client->SetPending(Str("keys"));
  server->SetPending(Str("output"));
  const auto fromClient = client->Tick();
  const auto fromServer = server->Tick();
  EXPECT_EQ(server->Recv(fromClient[0]), Str("keys"));
  EXPECT_EQ(client->Recv(fromServer[0]), Str("output"));
  for (const Bytes& d : client->Tick()) server->Recv(d);
  for (const Bytes& d : server->Tick()) client->Recv(d);
  EXPECT_FALSE(client->DataInFlight());
  EXPECT_FALSE(server->DataInFlight());
}

// Over a link that drops a third of the server's datagrams, every state of
// a resending server reaches the client exactly once and in order.
TEST_F(TransportTest, ResendUnackedDeliversEveryStateOverALossyLink) {
  server->SetResendUnacked(true);
  std::mt19937_64 rng(11);
  client->ForceNextSend();
  server->Recv(client->Tick()[0]);
  std::vector<Bytes> sent, got;
  int next = 0;
  for (int step = 0; step < 20000 && got.size() < 40; ++step) {
    if (!server->DataInFlight() && next < 40) {
      sent.push_back(Str("state " + std::to_string(next++) + std::string(rng() % 3000, 'x')));
      server->SetPending(sent.back());
    }
    for (const Bytes& d : server->Tick()) {
      if (rng() % 3 == 0) continue;  // lost
      Bytes diff = client->Recv(d);
      if (!diff.empty()) got.push_back(std::move(diff));
    }
    for (const Bytes& d : client->Tick()) server->Recv(d);
    clock.Advance(20 * kMillisecond);
  }
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace vesk
