#include "vesk/transport.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "vesk/pb.h"

namespace vesk {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<TimePoint>(ts.tv_sec) * kSecond + ts.tv_nsec;
  }
  std::int64_t WallMillis() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / kMillisecond;
  }
};

// The 12-byte nonce: four zero bytes, then the direction-and-sequence word as
// it stands at the head of the datagram.
std::array<std::uint8_t, kNonceSize> nonceFor(const std::uint8_t* dirSeq) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::memcpy(nonce.data() + 4, dirSeq, kDatagramHeaderSize);
  return nonce;
}

bool contains(const std::vector<std::uint64_t>& v, std::uint64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

Clock& RealClock() {
  static SystemClock clock;  // stateless
  return clock;
}

std::unique_ptr<Transport> NewTransport(const OCB& ocb, bool isServer, Clock& clock,
                                        CompressionContext* ctx) {
  return std::make_unique<Transport>(ocb, isServer, clock, ctx);
}

Transport::Transport(const OCB& ocb, bool isServer, Clock& clock, CompressionContext* ctx)
    : ocb_(ocb),
      clock_(clock),
      toRemote_(isServer ? kDirectionBit : 0),
      toLocal_(isServer ? 0 : kDirectionBit),
      ownCtx_(ctx == nullptr ? std::make_unique<CompressionContext>() : nullptr),
      ctx_(ctx == nullptr ? ownCtx_.get() : ctx) {
  lastSend_ = clock_.Now();
  lastRecv_ = clock_.Now();
}

// ---- Send side ----------------------------------------------------------------

void Transport::SetPending(Bytes diff) {
  std::lock_guard lock(mu_);
  pendingDiff_ = std::move(diff);
}

void Transport::ForceNextSend() {
  std::lock_guard lock(mu_);
  lastSend_.reset();
}

std::vector<Bytes> Transport::Tick() {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  const bool hasData = !pendingDiff_.empty();
  const bool ackDue = ackNum_ > sentAckNum_;
  const Duration sinceLastSend = lastSend_ ? now - *lastSend_ : kMaxDuration;
  const bool rtoExpired = sinceLastSend >= rto_;
  const bool keepAliveDue = sinceLastSend >= kKeepAliveInterval;
  const bool urgentAck = pendingDataAck_;

  if (resendUnacked_ && inFlight()) {
    // One data state in flight: until the peer acknowledges it, it goes out
    // again, byte for byte, once per timeout, and no new data goes out.
    if (now - lastDataSend_ >= resendInterval()) {
      std::vector<Bytes> datagrams = sealFragments(lastDataNum_, lastData_);
      lastSend_ = lastDataSend_ = now;
      return datagrams;
    }
    // An acknowledgement owed meanwhile (the peer may be waiting on it with
    // a state of its own in flight) leaves as an empty instruction under the
    // number of a state the peer is known to hold, so that it can never be
    // taken for the state in flight: the peer refuses it as held but still
    // reads its AckNum.
    if (!ackDue && !urgentAck) return {};
    pendingDataAck_ = false;
    std::vector<Bytes> datagrams =
        sealFragments(lastDataNum_, compress(instructionFor(ackedByRemote_)));
    lastSend_ = now;
    return datagrams;
  }
  if (!hasData && !ackDue && !rtoExpired && !keepAliveDue && !urgentAck) return {};

  if (hasData) ++sentNum_;
  pendingDataAck_ = false;

  TransportInstruction ti = instructionFor(sentNum_);
  ti.Diff = std::move(pendingDiff_);
  pendingDiff_.clear();

  compress(ti);
  if (resendUnacked_ && hasData) {
    lastDataNum_ = sentNum_;
    lastData_ = ctx_->compressed;
    lastDataSend_ = now;
  }
  std::vector<Bytes> datagrams = sealFragments(sentNum_, ctx_->compressed);
  lastSend_ = now;
  return datagrams;
}

TransportInstruction Transport::instructionFor(std::uint64_t newNum) {
  TransportInstruction ti;
  ti.ProtocolVersion = kProtocolVersion;
  ti.OldNum = ackedByRemote_;
  ti.NewNum = newNum;
  ti.AckNum = ackNum_;
  ti.ThrowawayNum = 0;  // the peer never drops held states on our account
  ti.PivelCaps = localCaps_;
  sentAckNum_ = ackNum_;
  return ti;
}

const Bytes& Transport::compress(const TransportInstruction& ti) {
  ctx_->encoded.clear();
  ti.MarshalTo(ctx_->encoded);
  ctx_->deflater.Compress(ctx_->encoded, ctx_->compressed);
  return ctx_->compressed;
}

std::vector<Bytes> Transport::sealFragments(std::uint64_t id, ByteView compressed) {
  // All datagrams of one tick carry the same timestamp.
  const std::int64_t wall = clock_.WallMillis();
  std::vector<Bytes> datagrams;
  for (const FragmentView& f : Fragmentize(id, compressed)) {
    datagrams.push_back(encryptFragment(f, wall));
  }
  return datagrams;
}

bool Transport::inFlight() {
  if (lastDataNum_ > ackedByRemote_) return true;
  if (!lastData_.empty()) {
    lastData_.clear();  // acknowledged: release it
    lastData_.shrink_to_fit();
  }
  return false;
}

Duration Transport::resendInterval() const {
  // The estimator's samples include how long the peer held our last
  // timestamp before echoing it (a keep-alive echoes one seconds old), so
  // after a quiet spell rto can stand at seconds on a link whose round trip
  // is microseconds. A lost state must not wait that long.
  return std::min(rto_, kMaxResendInterval);
}

void Transport::SetResendUnacked(bool on) {
  std::lock_guard lock(mu_);
  resendUnacked_ = on;
}

bool Transport::DataInFlight() {
  std::lock_guard lock(mu_);
  return resendUnacked_ && inFlight();
}

Bytes Transport::encryptFragment(const FragmentView& f, std::int64_t nowWallMillis) {
  ++seqOut_;
  const std::uint64_t dirSeq = toRemote_ | (seqOut_ & kSeqMask);
  Bytes wire;
  wire.reserve(kDatagramHeaderSize + kTimestampsSize + kFragmentHeaderSize + f.Payload.size() +
               kOcbTagSize + 16);
  wire.resize(kDatagramHeaderSize);
  StoreBE64(wire.data(), dirSeq);
  const auto nonce = nonceFor(wire.data());

  Bytes& plain = ctx_->sealScratch;
  plain.resize(kTimestampsSize);
  StoreBE16(plain.data(), TimestampOf(nowWallMillis));
  StoreBE16(plain.data() + 2, lastTS_);
  f.AppendWire(plain);
  ocb_.EncryptAppend(nonce, plain, wire);
  return wire;
}

// ---- Receive side -------------------------------------------------------------

Bytes Transport::Recv(ByteView wire) {
  if (wire.size() < kMinDatagramSize) return {};
  const std::uint64_t dirSeq = LoadBE64(wire.data());
  if ((dirSeq & kDirectionBit) != (toLocal_ & kDirectionBit)) return {};
  const std::uint64_t seq = dirSeq & kSeqMask;
  {
    std::lock_guard lock(mu_);
    if (seqInMaxSet_ && seq <= seqInMax_) return {};
  }

  const auto nonce = nonceFor(wire.data());
  const Bytes plaintext = ocb_.Decrypt(nonce, wire.subspan(kDatagramHeaderSize));
  if (plaintext.size() < kTimestampsSize) return {};
  const std::uint16_t timestamp = LoadBE16(plaintext.data());
  const std::uint16_t tsReply = LoadBE16(plaintext.data() + 2);
  const ByteView payload = ByteView(plaintext).subspan(kTimestampsSize);
  {
    std::lock_guard lock(mu_);
    // Checked again: another Recv may have accepted this number or a higher
    // one while this datagram was being opened. The floor only ever rises.
    if (seqInMaxSet_ && seq <= seqInMax_) return {};
    seqInMax_ = seq;
    seqInMaxSet_ = true;
    ++authenticCount_;
    lastRecv_ = clock_.Now();
    lastTS_ = timestamp;
  }
  if (tsReply != 0) updateRTT(tsReply);

  const std::optional<FragmentView> frag = UnmarshalFragmentView(payload);
  if (!frag) return {};
  TransportInstruction ti;
  {
    // The assembler hands out the instruction as a view into its own buffer
    // and the inflater likewise; both stay valid while recvMu_ is held.
    std::lock_guard rx(recvMu_);
    const ByteView msg = assembler_.AddView(*frag);
    if (msg.empty()) return {};
    const ByteView decompressed = ctx_->inflater.DecompressView(msg);
    if (decompressed.empty()) return {};
    if (ti.Unmarshal(decompressed)) return {};
  }

  if (!ti.PivelCaps.empty()) {
    std::lock_guard lock(mu_);
    remoteCaps_ = std::move(ti.PivelCaps);
  }

  std::lock_guard lock(mu_);
  if (ti.AckNum > ackedByRemote_) ackedByRemote_ = ti.AckNum;
  if (contains(receivedNums_, ti.NewNum)) return {};  // state already held
  if (!contains(receivedNums_, ti.OldNum)) return {};  // base state not held
  if (ti.ThrowawayNum > throwawayNum_) {
    throwawayNum_ = ti.ThrowawayNum;
    std::erase_if(receivedNums_, [this](std::uint64_t n) { return n < throwawayNum_; });
  }
  receivedNums_.push_back(ti.NewNum);
  if (receivedNums_.size() > kMaxReceivedNums) receivedNums_.erase(receivedNums_.begin());
  ackNum_ = ti.NewNum;  // an assignment: a lower accepted state lowers it
  if (!ti.Diff.empty()) pendingDataAck_ = true;
  return std::move(ti.Diff);
}

void Transport::updateRTT(std::uint16_t tsReply) {
  const std::int64_t now16 = TimestampOf(clock_.WallMillis());
  std::int64_t rttMS = now16 - static_cast<std::int64_t>(tsReply);
  if (rttMS < 0) rttMS += 65536;
  if (rttMS > kMaxRTTSampleMillis) return;  // stale, or from the peer's future
  const Duration rtt = rttMS * kMillisecond;

  std::lock_guard lock(mu_);
  if (!rttInit_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    rttInit_ = true;
  } else {
    const Duration delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  rto_ = std::clamp(srtt_ + 4 * rttvar_, kMinRTO, kMaxRTO);
}

// ---- Accessors ----------------------------------------------------------------

TimePoint Transport::NextDue() {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  if (resendUnacked_ && inFlight()) {
    return ackNum_ > sentAckNum_ || pendingDataAck_ ? now : lastDataSend_ + resendInterval();
  }
  if (!pendingDiff_.empty() || ackNum_ > sentAckNum_ || pendingDataAck_ || !lastSend_) return now;
  return *lastSend_ + std::min(rto_, kKeepAliveInterval);
}

TimePoint Transport::LastRecv() {
  std::lock_guard lock(mu_);
  return lastRecv_;
}

std::uint64_t Transport::AuthenticCount() {
  std::lock_guard lock(mu_);
  return authenticCount_;
}

Duration Transport::RTO() {
  std::lock_guard lock(mu_);
  return rto_;
}

void Transport::SetCaps(Bytes caps) {
  std::lock_guard lock(mu_);
  localCaps_ = std::move(caps);
}

Bytes Transport::RemoteCaps() {
  std::lock_guard lock(mu_);
  return remoteCaps_;
}

bool Transport::HasCap(std::uint8_t c) {
  std::lock_guard lock(mu_);
  return std::find(remoteCaps_.begin(), remoteCaps_.end(), c) != remoteCaps_.end();
}

Transport::State Transport::Snapshot() {
  std::lock_guard lock(mu_);
  return State{sentNum_, ackedByRemote_, ackNum_,        sentAckNum_, throwawayNum_,
               seqOut_,  seqInMax_,      seqInMaxSet_,   pendingDataAck_, rttInit_,
               lastTS_,  srtt_,          rttvar_,        rto_,        receivedNums_};
}

}  // namespace vesk
