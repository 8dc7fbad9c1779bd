/*
 * Probes a remote server over one UDP session and judges its behaviour in a series of named cases,
 * producing a report as text or JSON. RunCheck makes the cipher from the key and hands it to a
 * Probe, whose Run opens the session and runs the cases in kCases order. As the session's handler,
 * Probe receives every datagram, sent datagram and decoded diff. It opens and decodes each
 * incoming datagram again on its own, records send times and arrivals, and collects echoed output
 * and reported sizes. The cases share that state and the session, so each one depends on what the
 * earlier ones left behind.
 */
#include "cmd/remote-probe/check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "net/loop.h"
#include "net/session.h"
#include "vesk/compress.h"
#include "vesk/fragment.h"
#include "vesk/ocb.h"
#include "vesk/pb.h"
#include "vesk/transport.h"

namespace remoteprobe {

// Run walks these in this order, so reply goes first: if it was selected and got no answer, the
// other cases are skipped. run() sends any name it does not match to roaming.
const std::vector<std::string> kCases = {"reply",    "integrity", "timestamps", "ack",
                                         "keepalive", "output",   "resize",     "fragments",
                                         "replay",   "forged",    "roaming"};

namespace {

using vesk::Bytes;
using vesk::ByteView;
using vesk::Duration;
using vesk::TimePoint;

constexpr Duration kMs = vesk::kMillisecond;
constexpr Duration kSec = vesk::kSecond;
constexpr char kEraseLine = 0x15;  // Ctrl-U
// The longest quiet spell a server may leave: its keep-alive interval and
// some slack for scheduling.
constexpr Duration kMaxGap = 3 * kSec + 100 * kMs;

// Durations count nanoseconds, as reply's timeoutSeconds * 1e9 shows, so dividing by 1e6 gives
// milliseconds: 2500000 becomes 2.5.
double Ms(Duration d) { return static_cast<double>(d) / 1e6; }

// Copies a datagram's 8-byte header into bytes 4 to 11 of the nonce and leaves the first four
// bytes zero.
std::array<std::uint8_t, vesk::kNonceSize> NonceOf(const std::uint8_t* dirSeq) {
  std::array<std::uint8_t, vesk::kNonceSize> n{};
  std::memcpy(n.data() + 4, dirSeq, 8);
  return n;
}

// Printable characters that no shell reads as anything but text.
std::string Token(std::mt19937_64& rng, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // sizeof minus one leaves out the terminating NUL, so each character is drawn from the 62
  // letters and digits.
  for (std::size_t i = 0; i < n; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

// One session with the server, watched datagram by datagram: besides the
// transport, every datagram is opened and decoded a second time here, so
// that what the transport drops quietly can be named.
class Probe final : public net::SessionHandler {
 public:
  // Keeps references only, so addr, ocb and opts must outlive the probe; RunCheck keeps them alive
  // for the duration of Run.
  Probe(const net::UdpAddress& addr, const vesk::OCB& ocb, const CheckOptions& opts)
      : addr_(addr), ocb_(ocb), opts_(opts), rng_(std::random_device{}()) {}

  CheckReport Run();

  // net::SessionHandler
  void OnDiff(net::UdpSession& /*s*/, ByteView diff) override {
    // The visitor runs once per instruction. Only non-zero sizes are kept, so an empty sizes_
    // later tells resize that the server never reported a size.
    const vesk::Error err = vesk::VisitHostMessage(diff, [this](const vesk::HostInstruction& h) {
      output_.append(h.Hoststring.begin(), h.Hoststring.end());
      if (h.Width > 0 || h.Height > 0) sizes_.emplace_back(h.Width, h.Height);
    });
    if (err) issue("a host message that does not decode: " + std::string(err.text()));
  }
  void OnDatagram(net::UdpSession& /*s*/, ByteView wire, bool authentic) override {
    // inspect sees every datagram, including ones the session refused; only authentic ones are
    // timestamped into arrivals_, which reply, keepalive and forged count.
    inspect(wire);
    if (authentic) arrivals_.push_back(loop_->Now());
  }
  void OnSent(net::UdpSession& /*s*/, ByteView wire) override {
    // capturing_ is set only while replay echoes its text; the exact bytes are kept so they can be
    // resent unchanged.
    if (capturing_) captured_.emplace_back(wire.begin(), wire.end());
    // The timestamp each datagram carried, to judge the server's replies.
    if (wire.size() < vesk::kMinDatagramSize) return;
    // Opens our own outgoing datagram to read the 16-bit timestamp at the start of its plaintext,
    // and maps it to the local send time so inspect can judge replies that echo it.
    const Bytes plain = ocb_.Decrypt(NonceOf(wire.data()), wire.subspan(8));
    if (plain.size() < 2) return;
    sentTs_.emplace(vesk::LoadBE16(plain.data()), loop_->Now());
  }
  void OnSocketError(net::UdpSession& /*s*/, int err) override { socketError_ = err; }

 private:
  CaseResult run(const std::string& name);
  CaseResult reply();
  CaseResult integrity();
  CaseResult timestamps();
  CaseResult ack();
  CaseResult keepalive();
  CaseResult output();
  CaseResult resize();
  CaseResult fragments();
  CaseResult replay();
  CaseResult forged();
  CaseResult roaming();

  void inspect(ByteView wire);
  void issue(std::string what) {
    // Keeps only the first eight descriptions but counts every issue, so integrity can report the
    // total along with the first description.
    if (issues_.size() < 8) issues_.push_back(std::move(what));
    ++issueCount_;
  }
  // The loop runs in slices of at most 10 ms, so done is checked at least that often. A null done
  // waits the full d and returns false, which is how fixed pauses are written.
  bool waitFor(Duration d, const std::function<bool()>& done) {
    const TimePoint end = loop_->Now() + d;
    while (!(done && done()) && loop_->Now() < end) {
      loop_->RunOnce(std::min(end, loop_->Now() + 10 * kMs));
    }
    return done && done();
  }
  void type(const std::string& text) {
    session_->Send(vesk::MarshalUserMessage({vesk::UserInstruction{Bytes(text.begin(), text.end()), 0, 0, {}}}));
  }
  void sendSize(int w, int h) {
    session_->Send(vesk::MarshalUserMessage({vesk::UserInstruction{{}, w, h, {}}}));
  }
  // Types text and waits for it in the output that follows; the time it took.
  std::optional<Duration> echo(const std::string& text, Duration limit) {
    // Searching from the current length means text already in the output cannot count as the echo;
    // the result is the time from typing to seeing it.
    const std::size_t from = output_.size();
    const TimePoint t0 = loop_->Now();
    type(text);
    if (!waitFor(limit, [&] { return output_.find(text, from) != std::string::npos; })) {
      return std::nullopt;
    }
    return loop_->Now() - t0;
  }
  void erase() {
    // Ctrl-U clears whatever the probe left typed on the server's line, so the next case starts
    // from empty input; the 100 ms wait has no condition.
    type(std::string(1, kEraseLine));
    waitFor(100 * kMs, nullptr);
  }
  // Each call reads a fresh snapshot of the transport; ack and resize compare it against the state
  // number taken right after sending.
  std::uint64_t acked() { return session_->transport().Snapshot().ackedByRemote; }
  std::uint64_t sentNum() { return session_->transport().Snapshot().sentNum; }
  // Bypasses the transport: the bytes go straight onto the socket, OnSent never sees them, and
  // send errors are ignored.
  void rawSend(ByteView b) { (void)send(session_->fd(), b.data(), b.size(), MSG_NOSIGNAL); }

  // The name is left empty here; Run fills it in for every case.
  static CaseResult pass(std::vector<std::pair<std::string, double>> figures) {
    return {"", "PASS", "", std::move(figures)};
  }
  static CaseResult fail(std::string why) { return {"", "FAIL", std::move(why), {}}; }

  const net::UdpAddress& addr_;
  const vesk::OCB& ocb_;
  const CheckOptions& opts_;
  std::mt19937_64 rng_;
  std::unique_ptr<net::Loop> loop_;
  net::ThreadContext ctx_;
  std::unique_ptr<net::UdpSession> session_;
  // Set only by reply; Run uses it to decide whether later cases are skipped or first need a
  // reply.
  bool live_ = false;  // the server answered

  // What the wire showed.
  std::uint64_t received_ = 0, opened_ = 0;
  // The highest sequence number opened so far; haveSeq_ keeps the first datagram from being
  // compared against zero.
  std::uint64_t lastSeq_ = 0;
  bool haveSeq_ = false;
  std::vector<std::string> issues_;
  std::uint64_t issueCount_ = 0;
  vesk::FragmentAssembler assembler_;
  vesk::Inflater inflater_;
  std::vector<TimePoint> arrivals_;  // authentic ones
  std::map<std::uint16_t, TimePoint> sentTs_;
  std::vector<std::string> tsIssues_;
  std::uint64_t tsReplies_ = 0;
  // Time of the latest datagram that carried a non-zero reply; timestamps waits for it to pass its
  // own start.
  TimePoint lastReplyAt_ = 0;
  double maxSampleMs_ = 0;
  int socketError_ = 0;
  std::string output_;
  std::vector<std::pair<int, int>> sizes_;
  bool capturing_ = false;
  std::vector<Bytes> captured_;
};

void Probe::inspect(ByteView wire) {
  ++received_;
  const TimePoint now = loop_->Now();
  // Checks run in the order a receiver reads a datagram: length, direction bit, decryption,
  // sequence, timestamps, fragment, decompression, decode. Each failure after the sequence check
  // ends the inspection.
  if (wire.size() < vesk::kMinDatagramSize) {
    issue("a datagram of " + std::to_string(wire.size()) + " bytes");
    return;
  }
  const std::uint64_t dirSeq = vesk::LoadBE64(wire.data());
  // Datagrams arriving here come from the server, so the direction bit must be set.
  if ((dirSeq & vesk::kDirectionBit) == 0) {
    issue("a datagram marked client-to-server");
    return;
  }
  const Bytes plain = ocb_.Decrypt(NonceOf(wire.data()), wire.subspan(8));
  if (plain.empty()) {
    issue("a datagram that does not open with the key");
    return;
  }
  ++opened_;
  const std::uint64_t seq = dirSeq & vesk::kSeqMask;
  // A repeated or lower number is reported but does not stop the inspection, and lastSeq_ keeps
  // the maximum.
  if (haveSeq_ && seq <= lastSeq_) {
    issue("sequence number " + std::to_string(seq) + " after " + std::to_string(lastSeq_));
  }
  lastSeq_ = std::max(lastSeq_, seq);
  haveSeq_ = true;
  if (plain.size() < vesk::kTimestampsSize) {
    issue("contents of " + std::to_string(plain.size()) + " bytes");
    return;
  }
  // Bytes 2 and 3 hold the timestamp being answered; zero means the datagram answers none.
  const std::uint16_t reply = vesk::LoadBE16(plain.data() + 2);
  if (reply != 0) {
    ++tsReplies_;
    lastReplyAt_ = now;
    const auto it = sentTs_.find(reply);
    if (it == sentTs_.end()) {
      if (tsIssues_.size() < 4) tsIssues_.push_back("reply " + std::to_string(reply) + " was never sent");
    } else {
      // The difference wraps at 16 bits: if now is 5 and the reply is 65530, the result is -65525,
      // and adding 65536 gives 11 ms.
      std::int64_t sample = vesk::TimestampOf(vesk::RealClock().WallMillis()) - std::int64_t{reply};
      if (sample < 0) sample += 65536;
      const double elapsedMs = Ms(now - it->second);
      maxSampleMs_ = std::max(maxSampleMs_, static_cast<double>(sample));
      // The sample counts whole milliseconds of the wall clock: allow one.
      if (static_cast<double>(sample) > elapsedMs + 1.5 && tsIssues_.size() < 4) {
        tsIssues_.push_back("a round trip of " + std::to_string(sample) + " ms after " +
                            std::to_string(elapsedMs) + " ms had passed");
      }
    }
  }
  const std::optional<vesk::FragmentView> frag =
      vesk::UnmarshalFragmentView(ByteView(plain).subspan(vesk::kTimestampsSize));
  if (!frag) return;  // timestamps alone are allowed
  // The assembler returns empty until every fragment of an instruction has arrived.
  const ByteView msg = assembler_.AddView(*frag);
  if (msg.empty()) return;
  // The probe's own inflater, separate from the session's, so decompression is checked
  // independently of the transport.
  const ByteView inflated = inflater_.DecompressView(msg);
  if (inflated.empty()) {
    issue("an instruction that does not decompress");
    return;
  }
  vesk::TransportInstruction ti;
  if (const vesk::Error err = ti.Unmarshal(inflated)) {
    issue("an instruction that does not decode: " + std::string(err.text()));
  }
}

CaseResult Probe::reply() {
  const TimePoint t0 = loop_->Now();
  // Forcing and flushing sends a datagram at once; the size change that follows gives the server a
  // new state to acknowledge.
  session_->transport().ForceNextSend();
  session_->Flush();
  sendSize(80, 24);
  const Duration limit = static_cast<Duration>(opts_.timeoutSeconds * 1e9);
  if (waitFor(limit, [&] { return !arrivals_.empty(); })) {
    live_ = true;
    return pass({{"rtt_ms", Ms(arrivals_.front() - t0)}});
  }
  // to_string prints six decimals, so the substring keeps four characters, for example "5.00".
  std::string what = "no authenticated datagram within " + std::to_string(opts_.timeoutSeconds).substr(0, 4) + " s: ";
  // ECONNREFUSED comes through OnSocketError; received_ counts every datagram, authentic or not,
  // which separates a wrong key from silence.
  if (socketError_ == ECONNREFUSED) {
    what += "the port looks closed (the system reports it unreachable)";
  } else if (received_ > 0) {
    what += std::to_string(received_) + " datagrams arrived but none opened with the key (wrong key?)";
  } else {
    what += "silence (no server, a filter, or the wrong key)";
  }
  return fail(what);
}

CaseResult Probe::integrity() {
  // A few states of our own draw a few datagrams to judge.
  for (int i = 0; i < 3; ++i) {
    sendSize(80, 24);
    waitFor(50 * kMs, nullptr);
  }
  waitFor(300 * kMs, nullptr);
  // issueCount_ is never reset, so datagrams from the whole session so far count, not only the
  // ones drawn here.
  if (issueCount_ != 0) {
    return fail(std::to_string(issueCount_) + " of " + std::to_string(received_) +
                " datagrams were not sound; the first: " + issues_.front());
  }
  return pass({{"datagrams", static_cast<double>(received_)}});
}

CaseResult Probe::timestamps() {
  // A new state needs an acknowledgement, which carries a reply.
  const TimePoint t0 = loop_->Now();
  sendSize(80, 24);
  // Requiring a reply after t0 ignores replies that arrived during earlier cases; tsIssues_ still
  // covers the whole session.
  const bool got = waitFor(kSec, [&] { return lastReplyAt_ > t0; });
  if (!tsIssues_.empty()) return fail("the server's timestamp replies are wrong: " + tsIssues_.front());
  if (!got) return fail("no timestamp reply within 1 s of a datagram sent");
  return pass({{"replies", static_cast<double>(tsReplies_)}, {"max_rtt_ms", maxSampleMs_}});
}

CaseResult Probe::ack() {
  const TimePoint t0 = loop_->Now();
  sendSize(80, 24);
  // Read after sendSize, so want is the number of the state just queued.
  const std::uint64_t want = sentNum();
  if (!waitFor(kSec, [&] { return acked() >= want; })) {
    return fail("state " + std::to_string(want) + " not acknowledged within 1 s (acknowledged up to " +
                std::to_string(acked()) + ")");
  }
  return pass({{"ack_ms", Ms(loop_->Now() - t0)}});
}

CaseResult Probe::keepalive() {
  const TimePoint t0 = loop_->Now();
  const std::size_t first = arrivals_.size();
  waitFor(4 * kSec, nullptr);
  const TimePoint t1 = loop_->Now();
  Duration gap = 0;
  TimePoint prev = t0;
  // Gaps are measured from t0 to the first arrival, between arrivals, and from the last arrival to
  // t1, so four silent seconds yield a 4 s gap and fail against 3.1 s.
  for (std::size_t i = first; i < arrivals_.size(); ++i) {
    gap = std::max(gap, arrivals_[i] - prev);
    prev = arrivals_[i];
  }
  gap = std::max(gap, t1 - prev);
  if (gap > kMaxGap) {
    // Converts to seconds and keeps four characters, for example "3.52".
    return fail("a gap of " + std::to_string(Ms(gap) / 1000).substr(0, 4) +
                " s between the server's datagrams while idle (at most 3.1 s expected)");
  }
  return pass({{"max_gap_ms", Ms(gap)}});
}

CaseResult Probe::output() {
  const std::string token = Token(rng_, 5);
  std::vector<double> lat;
  for (char c : token) {
    const auto d = echo(std::string(1, c), 2 * kSec);
    if (!d) {
      erase();
      return fail(std::string("typed '") + c + "' did not come back within 2 s");
    }
    lat.push_back(Ms(*d));
  }
  erase();
  std::sort(lat.begin(), lat.end());
  // The five sorted latencies put the median at index 2.
  return pass({{"echo_median_ms", lat[lat.size() / 2]}, {"echo_max_ms", lat.back()}});
}

CaseResult Probe::resize() {
  // Decided before sending, from reports seen earlier: a server that never reported a size is
  // judged only on the acknowledgement.
  const bool reports = !sizes_.empty();
  const std::size_t from = sizes_.size();
  const TimePoint t0 = loop_->Now();
  sendSize(100, 30);
  const std::uint64_t want = sentNum();
  if (!waitFor(kSec, [&] { return acked() >= want; })) {
    return fail("the new size 100x30 was not acknowledged within 1 s");
  }
  const double ackMs = Ms(loop_->Now() - t0);
  if (!reports) return pass({{"ack_ms", ackMs}, {"reported", 0}});
  if (!waitFor(kSec, [&] { return sizes_.size() > from; })) {
    return fail("the server reports sizes but did not report 100x30 within 1 s");
  }
  // The first report after the request must be the new size; a later correct report does not
  // count.
  const auto [w, h] = sizes_[from];
  if (w != 100 || h != 30) {
    return fail("asked for 100x30, the server reported " + std::to_string(w) + "x" + std::to_string(h));
  }
  return pass({{"ack_ms", ackMs}, {"reported", 1}});
}

CaseResult Probe::fragments() {
  // A single message of 3000 characters, long enough to need several fragments each way.
  const std::string text = Token(rng_, 3000);
  const auto d = echo(text, 2 * kSec);
  erase();
  if (!d) {
    return fail("3000 typed characters (several fragments each way) did not come back intact within 2 s");
  }
  return pass({{"bytes", 3000}, {"echo_ms", Ms(*d)}});
}

CaseResult Probe::replay() {
  const std::string text = Token(rng_, 4);
  captured_.clear();
  capturing_ = true;
  const auto d = echo(text, 2 * kSec);
  capturing_ = false;
  if (!d) {
    erase();
    return fail("typed text did not come back, so there was nothing to replay");
  }
  const std::size_t from = output_.size();
  // Resends exactly the datagrams captured during the echo; if the server applied them again, the
  // text would appear a second time after from.
  for (const Bytes& w : captured_) rawSend(w);
  waitFor(kSec, nullptr);
  const bool again = output_.find(text, from) != std::string::npos;
  erase();
  if (again) return fail("a datagram replayed byte for byte was applied again: the text came back twice");
  if (!echo(Token(rng_, 2), 2 * kSec)) {
    erase();
    return fail("the session stopped working after the replay");
  }
  erase();
  return pass({{"replayed", static_cast<double>(captured_.size())}});
}

CaseResult Probe::forged() {
  // What the server sends unprompted in a second, then after the forgeries.
  std::size_t before = arrivals_.size();
  waitFor(kSec, nullptr);
  // The unprompted datagrams in a quiet second, used as the baseline to compare against.
  const std::size_t baseline = arrivals_.size() - before;
  const std::uint64_t seqOut = session_->transport().Snapshot().seqOut;
  constexpr int kEach = 250;
  for (int i = 0; i < 4 * kEach; ++i) {
    Bytes b;
    // i / 250 picks the kind: 0 to 249 random, 250 to 499 headers without the bit, 500 to 749
    // headers with it, and 750 to 999 short.
    const int kind = i / kEach;
    if (kind == 0) {  // random bytes
      b.resize(24 + rng_() % 200);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    } else if (kind == 1 || kind == 2) {
      // A plausible header with rising numbers above ours and a bad tag;
      // the second kind carries the server's own direction bit.
      b.resize(8 + 4 + 10 + 16 + rng_() % 64);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
      const std::uint64_t seq = seqOut + 1000 + static_cast<std::uint64_t>(i);
      vesk::StoreBE64(b.data(), (kind == 2 ? vesk::kDirectionBit : 0) | seq);
    } else {  // shorter than any datagram
      b.resize(rng_() % 24);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    }
    rawSend(b);
  }
  before = arrivals_.size();
  waitFor(kSec, nullptr);
  const std::size_t after = arrivals_.size() - before;
  // Allows three datagrams more than the baseline before counting the forgeries as having drawn
  // answers.
  if (after > baseline + 3) {
    return fail(std::to_string(after) + " datagrams from the server in the second after 1000 forgeries, against " +
                std::to_string(baseline) + " before: they drew answers");
  }
  if (!echo(Token(rng_, 2), 2 * kSec)) {
    erase();
    return fail("the session stopped working after 1000 forged datagrams");
  }
  erase();
  return pass({{"sent", 4 * kEach}, {"server_datagrams", static_cast<double>(after)}});
}

CaseResult Probe::roaming() {
  // A new socket to the same address, so the server sees the session from a different source port.
  auto sock = net::DialUdp(addr_);
  if (!sock.ok()) return fail("no new socket: " + std::string(sock.error().text()));
  if (vesk::Error err = session_->ReplaceSocket(sock.value())) {
    return fail("no new socket: " + std::string(err.text()));
  }
  const auto d = echo(Token(rng_, 2), kSec);
  erase();
  if (!d) return fail("the server's datagrams did not follow to the new source port within 1 s");
  return pass({{"echo_ms", Ms(*d)}});
}

CaseResult Probe::run(const std::string& name) {
  if (name == "reply") return reply();
  if (name == "integrity") return integrity();
  if (name == "timestamps") return timestamps();
  if (name == "ack") return ack();
  if (name == "keepalive") return keepalive();
  if (name == "output") return output();
  if (name == "resize") return resize();
  if (name == "fragments") return fragments();
  if (name == "replay") return replay();
  if (name == "forged") return forged();
  return roaming();
}

CheckReport Probe::Run() {
  CheckReport report;
  auto loop = net::Loop::New();
  auto sock = net::DialUdp(addr_);
  if (loop.ok()) loop_ = std::move(loop).value();
  // If the loop, socket or session cannot be made, session_ stays null and every selected case
  // fails with the socket error, or with "cannot watch the socket" when the socket itself was
  // made.
  if (loop_ != nullptr && sock.ok()) {
    auto s = net::UdpSession::New(*loop_, sock.value(), ocb_, /*isServer=*/false, ctx_, *this);
    if (s.ok()) {
      session_ = std::move(s).value();
      session_->SetPeer(reinterpret_cast<const sockaddr*>(addr_.bytes.data()),
                        static_cast<socklen_t>(addr_.bytes.size()));
    }
  }
  for (const std::string& name : kCases) {
    CaseResult r;
    // A non-empty only list limits the run to its names, and skip removes names from it.
    if ((!opts_.only.empty() && opts_.only.count(name) == 0) || opts_.skip.count(name) != 0) {
      r = {"", "SKIP", "not selected", {}};
    } else if (session_ == nullptr) {
      r = fail("no session: " + std::string(sock.ok() ? "cannot watch the socket" : sock.error().text()));
    } else if (name != "reply" && !live_ && (opts_.only.empty() || opts_.only.count("reply") != 0)) {
      r = {"", "SKIP", "the server did not reply", {}};
    } else {
      if (opts_.progress) (void)std::fprintf(stderr, "\rremote-probe: checking %-12s", name.c_str());
      if (name != "reply" && !live_) {
        // reply was not selected: the session still needs its first answer.
        reply();
      }
      r = run(name);
    }
    r.name = name;
    if (r.result == "PASS") ++report.passed;
    else if (r.result == "FAIL") ++report.failed;
    else ++report.skipped;
    report.cases.push_back(std::move(r));
  }
  // Carriage return plus ESC [K erase the progress line.
  if (opts_.progress) (void)std::fputs("\r\033[K", stderr);
  if (session_ != nullptr) {
    const auto& c = session_->counters();
    report.counters = {{"datagrams_sent", static_cast<double>(c.datagramsOut)},
                       {"datagrams_received", static_cast<double>(c.datagramsIn)},
                       {"authenticated", static_cast<double>(c.authenticated)},
                       {"unauthenticated", static_cast<double>(c.unauthenticated)},
                       {"bytes_sent", static_cast<double>(c.bytesOut)},
                       {"bytes_received", static_cast<double>(c.bytesIn)}};
  }
  return report;
}

std::string Figure(double v) {
  char buf[32];
  // Whole numbers print without decimals, so 3000 becomes "3000" while 12.3456 becomes "12.346";
  // the 1e15 bound keeps the cast inside long long.
  if (v == static_cast<double>(static_cast<long long>(v)) && v < 1e15) {
    (void)std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  } else {
    (void)std::snprintf(buf, sizeof buf, "%.3f", v);
  }
  return buf;
}

}  // namespace

CheckReport RunCheck(const net::UdpAddress& addr, vesk::ByteView key, const CheckOptions& opts) {
  auto ocb = vesk::NewOCB(key);
  // A key the cipher rejects fails every case with the same error, so the report still lists each
  // one.
  if (!ocb.ok()) {
    CheckReport r;
    for (const std::string& name : kCases) r.cases.push_back({name, "FAIL", std::string(ocb.error().text()), {}});
    r.failed = static_cast<int>(kCases.size());
    return r;
  }
  // ocb outlives probe, which holds only a reference to the cipher.
  Probe probe(addr, *ocb.value(), opts);
  return probe.Run();
}

std::string FormatText(const CheckReport& r) {
  std::string out;
  for (const CaseResult& c : r.cases) {
    if (c.result == "PASS") {
      out += "PASS " + c.name;
      // Passing cases list their figures as key=value; the others show their detail instead.
      for (const auto& [k, v] : c.figures) out += " " + k + "=" + Figure(v);
    } else {
      out += c.result + " " + c.name + ": " + c.detail;
    }
    out += "\n";
  }
  out += std::to_string(r.passed) + " passed, " + std::to_string(r.failed) + " failed, " +
         std::to_string(r.skipped) + " skipped\n";
  return out;
}

std::string FormatJson(const CheckReport& r) {
  // ordered_json keeps keys in insertion order, so cases and figures appear as they were added;
  // dump(2) indents by two spaces.
  nlohmann::ordered_json j;
  j["cases"] = nlohmann::ordered_json::array();
  for (const CaseResult& c : r.cases) {
    nlohmann::ordered_json cj;
    cj["name"] = c.name;
    cj["result"] = c.result;
    cj["detail"] = c.detail;
    cj["figures"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : c.figures) cj["figures"][k] = v;
    j["cases"].push_back(cj);
  }
  j["passed"] = r.passed;
  j["failed"] = r.failed;
  j["skipped"] = r.skipped;
  j["counters"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.counters) j["counters"][k] = v;
  return j.dump(2) + "\n";
}

}  // namespace remoteprobe
