// The session transport: one side (client or server) of a remote-terminal
// session over UDP.
//
// The road of a send (Tick, under mu for its whole run):
//   queued diff -> TransportInstruction -> encode -> zlib -> fragments of at
//   most 1300 bytes -> each sealed with OCB under the next sequence number ->
//   datagrams for the caller to write, in order.
// The road of a receive (Recv):
//   length, direction bit, replay floor (cheapest first) -> OCB open (outside
//   mu) -> replay floor raised, timestamps and RTT sample -> reassembly ->
//   zlib -> decode (under recvMu, outside mu) -> state bookkeeping (under mu)
//   -> the diff of a new peer state.
//
// The locks: the assembler and the receive half of the compression context
// are touched only under recvMu_; every other field other than ocb_, ctx_,
// toRemote_ and toLocal_ only under mu_ (the send half of the context too).
// mu_ is never held while opening, decompressing or decoding, and never
// while calling another operation that takes it; recvMu_ is taken before mu_
// when both are held, and only a second concurrent Recv ever waits on it.
//
// The transport does no I/O and owns no thread; time comes from a Clock so
// that tests can run it on a fake one.
#ifndef VESK_TRANSPORT_H_
#define VESK_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vesk/base.h"
#include "vesk/compress.h"
#include "vesk/fragment.h"
#include "vesk/ocb.h"
#include "vesk/pb.h"

namespace vesk {

// A signed count of nanoseconds.
using Duration = std::int64_t;
inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr Duration kSecond = 1'000'000'000;
inline constexpr Duration kMaxDuration = INT64_MAX;

// A monotonic clock reading in nanoseconds.
using TimePoint = std::int64_t;

// Where the transport reads time. The monotonic reading measures elapsed
// time; the wall reading (milliseconds since the Unix epoch) feeds the 16-bit
// timestamps that every datagram carries.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual std::int64_t WallMillis() = 0;
};

// The system clocks (CLOCK_MONOTONIC and CLOCK_REALTIME). Stateless.
Clock& RealClock();

inline constexpr std::uint32_t kProtocolVersion = 2;
inline constexpr std::uint64_t kDirectionBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kSeqMask = kDirectionBit - 1;
inline constexpr std::size_t kDatagramHeaderSize = 8;
inline constexpr std::size_t kMinDatagramSize = kDatagramHeaderSize + kOcbTagSize;
inline constexpr std::size_t kTimestampsSize = 4;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxReceivedNums = 128;
inline constexpr Duration kInitialRTO = 1 * kSecond;
inline constexpr Duration kMinRTO = 250 * kMillisecond;
inline constexpr Duration kMaxRTO = 10 * kSecond;
inline constexpr Duration kKeepAliveInterval = 3 * kSecond;
inline constexpr std::int64_t kMaxRTTSampleMillis = 30000;
// With SetResendUnacked: the longest wait before a state is sent again.
inline constexpr Duration kMaxResendInterval = 1 * kSecond;

class Transport;

// isServer picks the role: a client marks its datagrams client-to-server and
// accepts only server-to-client ones, a server the other way round. The
// caller keeps ocb (and clock) alive for the transport's life. With ctx the
// transport borrows the caller's compression context (which must outlive it,
// and which the caller drives from one thread); without, it owns one.
std::unique_ptr<Transport> NewTransport(const OCB& ocb, bool isServer, Clock& clock = RealClock(),
                                        CompressionContext* ctx = nullptr);

class Transport {
 public:
  Transport(const OCB& ocb, bool isServer, Clock& clock, CompressionContext* ctx = nullptr);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Queues diff as the data of the next send, replacing anything queued.
  void SetPending(Bytes diff);
  // Makes the next Tick send even with nothing queued.
  void ForceNextSend();
  // The datagrams due now, in the order they must be written; empty when
  // nothing is due.
  std::vector<Bytes> Tick();
  // Takes one datagram as read. Returns the diff of a newly accepted peer
  // state, else empty. Keeps no reference to wire.
  Bytes Recv(ByteView wire);

  // The earliest time at which Tick would send if nothing else happened:
  // now when data is queued, an acknowledgement is owed or a send is forced;
  // otherwise the last send plus the smaller of the retransmission timeout
  // and the keep-alive interval. An event loop sleeps until then.
  TimePoint NextDue();

  // A sender's policy, off by default: keep the last state that carried data
  // and, until the peer acknowledges it, send it again (the same compressed
  // instruction, freshly sealed under its number) each time the
  // retransmission timeout passes (at most kMaxResendInterval). A lost
  // datagram then costs a timeout, not the data. Meanwhile the only other sends are acknowledgements the peer
  // is owed. The owner queues the next data only when DataInFlight is false
  // (one state in flight).
  void SetResendUnacked(bool on);
  bool DataInFlight();

  // When a datagram last opened (construction time before the first).
  TimePoint LastRecv();
  // How many datagrams have opened and passed the replay floor: a caller
  // that compares it around Recv learns whether a datagram was authentic.
  std::uint64_t AuthenticCount();
  Duration RTO();
  // Capability bytes announced in every instruction sent. Each byte names one
  // capability.
  void SetCaps(Bytes caps);
  // The last non-empty capability bytes the peer announced.
  Bytes RemoteCaps();
  // Whether the peer announced capability c.
  bool HasCap(std::uint8_t c);

  // A consistent copy of the bookkeeping, for tests and diagnostics.
  struct State {
    std::uint64_t sentNum, ackedByRemote, ackNum, sentAckNum, throwawayNum;
    std::uint64_t seqOut, seqInMax;
    bool seqInMaxSet, pendingDataAck, rttInit;
    std::uint16_t lastTS;
    Duration srtt, rttvar, rto;
    std::vector<std::uint64_t> receivedNums;
  };
  State Snapshot();

 private:
  // Seals one fragment into a datagram under the next sequence number.
  // Caller holds mu_.
  Bytes encryptFragment(const FragmentView& f, std::int64_t nowWallMillis);
  void updateRTT(std::uint16_t tsReply);
  std::vector<Bytes> sealFragments(std::uint64_t id, ByteView compressed);
  // Encodes and compresses ti into the context's scratch. Caller holds mu_.
  const Bytes& compress(const TransportInstruction& ti);
  // An instruction from this side numbered newNum, acknowledging what has
  // been received, and marking the received number as sent. Caller holds mu_.
  TransportInstruction instructionFor(std::uint64_t newNum);
  // With resendUnacked_: whether the last data state awaits its
  // acknowledgement (releasing it once acknowledged). Caller holds mu_.
  bool inFlight();
  Duration resendInterval() const;

  std::mutex mu_;
  std::mutex recvMu_;
  const OCB& ocb_;
  Clock& clock_;
  const std::uint64_t toRemote_;
  const std::uint64_t toLocal_;

  std::uint64_t sentNum_ = 0;
  std::uint64_t ackedByRemote_ = 0;
  Bytes pendingDiff_;
  std::vector<std::uint64_t> receivedNums_{0};
  std::uint64_t ackNum_ = 0;
  std::uint64_t sentAckNum_ = 0;
  std::uint64_t throwawayNum_ = 0;
  std::uint64_t seqOut_ = 0;
  std::uint64_t seqInMax_ = 0;
  std::optional<TimePoint> lastSend_;  // nullopt: never
  TimePoint lastRecv_;
  std::uint64_t authenticCount_ = 0;
  Duration srtt_ = 0;
  Duration rttvar_ = 0;
  Duration rto_ = kInitialRTO;
  Bytes localCaps_;
  Bytes remoteCaps_;
  std::uint64_t lastDataNum_ = 0;
  Bytes lastData_;  // its compressed instruction
  TimePoint lastDataSend_ = 0;
  std::uint16_t lastTS_ = 0;
  bool pendingDataAck_ = false;
  bool seqInMaxSet_ = false;
  bool rttInit_ = false;
  bool resendUnacked_ = false;

  FragmentAssembler assembler_;  // under recvMu_

  // The compression streams and scratch: the caller's, or ownCtx_.
  std::unique_ptr<CompressionContext> ownCtx_;
  CompressionContext* const ctx_;
};

// Milliseconds since the epoch as the 16-bit timestamp of a datagram.
inline std::uint16_t TimestampOf(std::int64_t wallMillis) {
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(wallMillis) & 0xffff);
}

}  // namespace vesk

#endif  // VESK_TRANSPORT_H_
