/*
 * Drives the load subcommand and handles its summaries. RunLoad opens one LoadSession per target
 * on a single event loop, and every session types keys and times their echoes into one shared
 * LoadSummary, whose Histogram gathers the latencies. The loop runs for the typing time, then
 * drains for up to two seconds while echoes are still awaited, and finally folds each session's
 * transport counters and the impairment counts into the summary. Summaries are printed as text or
 * JSON, read back from JSON, merged by adding their counts and histogram buckets, and drawn as
 * percentile curves in an SVG document, while ParseTargets turns session lines into the addresses
 * and keys RunLoad needs.
 */
#include "cmd/remote-probe/load.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "net/loop.h"
#include "net/session.h"
#include "vesk/base64.h"
#include "vesk/ocb.h"
#include "vesk/pb.h"
#include "vesk/transport.h"

namespace remoteprobe {

// ---- Histogram ------------------------------------------------------------------

double Histogram::upperNs(std::size_t i) {
  // Upper edge of bucket i in nanoseconds: 1 µs times 2^((i+1)/8), so bucket 0 ends near 1090 ns
  // and bucket 7 ends at exactly 2000 ns; bucket i holds samples above the edge of bucket i-1 up
  // to and including its own edge.
  return 1000.0 * std::exp2(static_cast<double>(i + 1) / kPerDoubling);
}

// The bucket comes from log2 of the sample in microseconds, then the index is nudged both ways
// until the sample lies above the previous edge and at or below its own. Example: 2000 ns gives
// log2(2)*8 = 8, but the edge of bucket 7 is 2000, not below the sample, so it steps back to 7.
// Samples under 1 µs, and negatives clamped to 0, all land in bucket 0.
void Histogram::Add(std::int64_t ns) {
  ns = std::max<std::int64_t>(ns, 0);
  std::size_t i = 0;
  if (ns >= 1000) {
    i = static_cast<std::size_t>(std::log2(static_cast<double>(ns) / 1000.0) * kPerDoubling);
    while (i > 0 && upperNs(i - 1) >= static_cast<double>(ns)) --i;  // rounding at an edge
    while (upperNs(i) < static_cast<double>(ns)) ++i;
  }
  // The bucket vector grows on demand, so its length follows the largest sample seen.
  if (buckets_.size() <= i) buckets_.resize(i + 1);
  ++buckets_[i];
  // The first sample sets both extremes; min_ and max_ carry no meaning while count_ is 0.
  min_ = count_ == 0 ? ns : std::min(min_, ns);
  max_ = count_ == 0 ? ns : std::max(max_, ns);
  ++count_;
}

void Histogram::Merge(const Histogram& o) {
  // An empty histogram returns early, because its min_ of 0 would otherwise drag this one's
  // minimum down to 0.
  if (o.count_ == 0) return;
  if (buckets_.size() < o.buckets_.size()) buckets_.resize(o.buckets_.size());
  for (std::size_t i = 0; i < o.buckets_.size(); ++i) buckets_[i] += o.buckets_[i];
  min_ = count_ == 0 ? o.min_ : std::min(min_, o.min_);
  max_ = count_ == 0 ? o.max_ : std::max(max_, o.max_);
  count_ += o.count_;
}

double Histogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  // rank is the 1-based position of the wanted sample: with 10 samples, q=0.5 gives rank 5 and
  // q=0.99 gives ceil(9.9)=10; the max with 1 below makes q=0 pick the first occupied bucket.
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen >= std::max<std::uint64_t>(rank, 1)) {
      // The bucket edge is clamped to the exact extremes, so a quantile never reads below the
      // smallest or above the largest sample, then converted from ns to ms.
      return std::clamp(upperNs(i), static_cast<double>(min_), static_cast<double>(max_)) / 1e6;
    }
  }
  // Reached only when rank exceeds the bucket total, as for q above 1.
  return MaxMs();
}

std::vector<std::pair<double, std::uint64_t>> Histogram::Buckets() const {
  std::vector<std::pair<double, std::uint64_t>> out;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    // Empty buckets are left out; AddBucket can rebuild the histogram from these pairs because it
    // maps an upper edge back to its index.
    if (buckets_[i] != 0) out.emplace_back(upperNs(i) / 1e6, buckets_[i]);
  }
  return out;
}

void Histogram::AddBucket(double upperMs, std::uint64_t n) {
  if (n == 0) return;
  const double ns = upperMs * 1e6;
  // Picks the first bucket whose edge reaches the given one, with a relative slack of 1e-9 so an
  // edge that lost its last digits in decimal text lands on the same bucket and not the next:
  // 0.002 ms gives 2000 ns, which matches bucket 7. Unlike Add, this leaves min_ and max_
  // untouched; SetExtremes has to supply them.
  std::size_t i = 0;
  while (upperNs(i) < ns * (1 - 1e-9)) ++i;
  if (buckets_.size() <= i) buckets_.resize(i + 1);
  buckets_[i] += n;
  count_ += n;
}

void Histogram::SetExtremes(double minMs, double maxMs) {
  // Rounds milliseconds to whole nanoseconds; the values are not checked against the buckets or
  // the count.
  min_ = static_cast<std::int64_t>(std::llround(minMs * 1e6));
  max_ = static_cast<std::int64_t>(std::llround(maxMs * 1e6));
}

namespace {

using vesk::Bytes;
using vesk::ByteView;
using vesk::Duration;
using vesk::TimePoint;

constexpr Duration kMs = vesk::kMillisecond;
constexpr Duration kSec = vesk::kSecond;
constexpr Duration kReplyLimit = 5 * kSec;  // a session silent this long has failed
constexpr Duration kDrain = 2 * kSec;       // waiting for the last echoes
constexpr int kEraseEvery = 20;             // every 20th key erases the line
constexpr char kEraseLine = 0x15;           // Ctrl-U
// The 62 characters typed; sizeof kAlphabet - 1 below leaves out the terminating NUL.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

double CpuSeconds() {
  // User plus system CPU time of this whole process, in seconds; RunLoad takes the difference
  // around the run.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One session of the load: a keep-alive and a window size, then one key per
// interval, each timed from the send of its datagram to the arrival of the
// output that holds it.
class LoadSession final : public net::SessionHandler {
 public:
  // The first keystroke is armed here, firstKey after construction; the summary and options are
  // held by reference, so both must outlive the session, and udp_ stays null until Start succeeds.
  LoadSession(net::Loop& loop, LoadSummary& sum, const LoadOptions& opts, TimePoint stopTyping,
              Duration firstKey, int index)
      : loop_(loop), sum_(sum), opts_(opts), stopTyping_(stopTyping), index_(index) {
    typeTimer_ = loop_.NewTimer([this] { keystroke(); });
    start_ = loop_.Now();
    loop_.Arm(typeTimer_, start_ + firstKey);
  }
  // The timer is freed in the loop here, so the loop must outlive every session.
  ~LoadSession() override { loop_.FreeTimer(typeTimer_); }

  // Builds the cipher from the target key, dials the address and wraps the socket in a session
  // that reports back to this object; the first failing step's error is returned, and nothing has
  // been sent by then.
  vesk::Error Start(const LoadTarget& t, net::ThreadContext& ctx, net::Impairment* imp) {
    auto ocb = vesk::NewOCB(t.key);
    if (!ocb.ok()) return ocb.error();
    ocb_ = std::move(ocb).value();
    auto sock = net::DialUdp(t.addr);
    if (!sock.ok()) return sock.error();
    auto s = net::UdpSession::New(loop_, sock.value(), *ocb_, false, ctx, *this);
    if (!s.ok()) return s.error();
    udp_ = std::move(s).value();
    udp_->SetPeer(reinterpret_cast<const sockaddr*>(t.addr.bytes.data()),
                  static_cast<socklen_t>(t.addr.bytes.size()));
    // Keys are sent again until acknowledged: a lost key costs a timeout,
    // which the latency shows, not a keystroke.
    udp_->transport().SetResendUnacked(true);
    if (imp != nullptr) udp_->SetImpairment(imp);
    // ForceNextSend then Flush puts a datagram on the wire at once, ahead of the window size of 80
    // columns by 24 rows that follows.
    udp_->transport().ForceNextSend();
    udp_->Flush();
    udp_->Send(vesk::MarshalUserMessage({vesk::UserInstruction{{}, 80, 24, {}}}));
    return {};
  }

  // Each byte of host output is passed to match in order; a diff that fails to parse is ignored,
  // since the result of the visit is discarded.
  void OnDiff(net::UdpSession& /*s*/, ByteView diff) override {
    (void)vesk::VisitHostMessage(diff, [this](const vesk::HostInstruction& h) {
      for (std::uint8_t b : h.Hoststring) match(static_cast<char>(b));
    });
  }
  // answered_ needs an authenticated datagram while received_ counts every arrival; RunLoad uses
  // the pair to tell a wrong key (datagrams arrived, none authentic) from no reply.
  void OnDatagram(net::UdpSession& /*s*/, ByteView /*wire*/, bool authentic) override {
    if (authentic) answered_ = true;
    ++received_;
  }

  bool answered() const { return answered_; }
  std::uint64_t received() const { return received_; }
  std::size_t outstanding() const { return outstanding_.size(); }
  const net::UdpSession* udp() const { return udp_.get(); }
  void Stop() { loop_.Disarm(typeTimer_); }

 private:
  // Keys are matched strictly in send order against the front of outstanding_, and the latency is
  // the time since that key was sent. Consecutive typed keys are always different characters, so a
  // byte equal to the last echoed key that is not the next awaited one is a repeated echo; it is
  // counted once, and lastEchoed_ is cleared so a third copy is not. Any other byte is ignored.
  void match(char b) {
    if (!outstanding_.empty() && b == outstanding_.front().first) {
      sum_.latency.Add(loop_.Now() - outstanding_.front().second);
      ++sum_.echoed;
      --sum_.awaiting;
      lastEchoed_ = b;
      outstanding_.pop_front();
    } else if (b == lastEchoed_ && (outstanding_.empty() || b != outstanding_.front().first)) {
      ++sum_.duplicated;  // the same key came back again
      lastEchoed_ = 0;
    }
  }

  // Each call sends at most one key and rearms itself; returning without rearming stops the
  // session's typing for good, which happens past stopTyping_, before Start succeeded, or when no
  // authentic reply came within kReplyLimit.
  void keystroke() {
    const TimePoint now = loop_.Now();
    if (now >= stopTyping_ || udp_ == nullptr) return;
    if (!answered_ && now - start_ > kReplyLimit) return;  // failed: stop typing
    // While earlier data is unacknowledged the key is put off by 10 ms and retried, so the
    // schedule slips instead of keys piling up behind a lost datagram.
    if (udp_->transport().DataInFlight()) {
      loop_.Arm(typeTimer_, now + 10 * kMs);  // the previous key is not acknowledged yet
      return;
    }
    ++keys_;
    // Every 20th key sends Ctrl-U instead of a character; it is neither timed nor counted in sent.
    if (keys_ % kEraseEvery == 0) {
      udp_->Send(vesk::MarshalUserMessage({vesk::UserInstruction{Bytes{kEraseLine}, 0, 0, {}}}));
    } else {
      // index_ starts sessions at different letters and each key advances one letter: session 0
      // types b, c and so on, key 20 is an erase and key 21 types v, wrapping after 9.
      const char c = kAlphabet[(static_cast<std::size_t>(index_) + keys_) % (sizeof kAlphabet - 1)];
      outstanding_.emplace_back(c, now);
      ++sum_.sent;
      ++sum_.awaiting;
      udp_->Send(vesk::MarshalUserMessage({vesk::UserInstruction{Bytes{static_cast<std::uint8_t>(c)}, 0, 0, {}}}));
    }
    // The next key is due one interval after this send, not after the previous due time.
    loop_.Arm(typeTimer_, now + static_cast<Duration>(opts_.intervalMs * 1e6));
  }

  net::Loop& loop_;
  LoadSummary& sum_;
  const LoadOptions& opts_;
  // Typing ends at this time; the drain that follows only waits for echoes.
  const TimePoint stopTyping_;
  const int index_;
  // Construction time, against which kReplyLimit is measured.
  TimePoint start_ = 0;
  net::Loop::TimerId typeTimer_;
  // ocb_ is declared before udp_, so under reverse destruction order it is destroyed after the
  // session built from it.
  std::unique_ptr<vesk::OCB> ocb_;
  std::unique_ptr<net::UdpSession> udp_;
  // Typed keys awaiting echo, oldest first, each with its send time; whatever is left at the end
  // counts as unanswered.
  std::deque<std::pair<char, TimePoint>> outstanding_;
  // 0 means nothing to compare against; set on each match and cleared once a repeat is counted.
  char lastEchoed_ = 0;
  std::uint64_t keys_ = 0;
  std::uint64_t received_ = 0;
  bool answered_ = false;
};

// Escapes ampersand, angle brackets and double quotes for run labels placed in SVG text.
std::string XmlEscape(const std::string& t) {
  std::string o;
  for (char c : t) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// Fixed-point text with the given number of decimals; the 64-byte buffer bounds the output.
std::string Fixed(double v, int digits = 3) {
  char buf[64];
  (void)std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

LoadSummary RunLoad(const std::vector<LoadTarget>& targets, const LoadOptions& opts) {
  LoadSummary sum;
  net::RaiseOpenFileLimit();
  auto made = net::Loop::New();
  // Without a loop no session can run, so every target is reported failed under the loop's error
  // text.
  if (!made.ok()) {
    sum.failed = targets.size();
    sum.failures[std::string(made.error().text())] = targets.size();
    return sum;
  }
  net::Loop& loop = *made.value();
  net::ThreadContext ctx;
  // One impairment and one generator, both seeded from opts.seed, serve all sessions, so a given
  // seed and target count repeat the same first-key offsets.
  net::Impairment impairment(opts.impair, opts.seed);
  std::mt19937_64 rng(opts.seed);
  const double cpu0 = CpuSeconds();
  const TimePoint t0 = loop.Now();
  const TimePoint stopTyping = t0 + static_cast<Duration>(opts.durationSeconds * 1e9);
  const auto interval = static_cast<Duration>(opts.intervalMs * 1e6);

  // Declared after the loop, context and impairment, so the sessions are destroyed before them;
  // each frees its timer in the loop on destruction.
  std::vector<std::unique_ptr<LoadSession>> sessions;
  sessions.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The first key of each session at a random point of the first interval.
    const Duration first = interval > 0 ? static_cast<Duration>(rng() % static_cast<std::uint64_t>(interval)) : 0;
    // The summary is shared, so every session's counts and latencies go straight into sum.
    auto s = std::make_unique<LoadSession>(loop, sum, opts, stopTyping, first, static_cast<int>(i));
    // A session that cannot start counts as failed under its error text and is dropped without
    // being counted as started.
    if (vesk::Error err = s->Start(targets[i], ctx, opts.impair.active() ? &impairment : nullptr)) {
      ++sum.failed;
      ++sum.failures["cannot start: " + std::string(err.text())];
      continue;
    }
    ++sum.started;
    sessions.push_back(std::move(s));
  }

  // Run, with a live line once a second when asked.
  TimePoint nextReport = t0 + kSec;
  std::uint64_t lastSent = 0;
  // Typing runs until stopTyping, then up to kDrain longer while any key still awaits its echo;
  // the RunOnce deadline of at most 100 ms keeps this condition re-checked even when nothing
  // arrives.
  while (loop.Now() < stopTyping || (loop.Now() < stopTyping + kDrain && sum.awaiting != 0)) {
    loop.RunOnce(std::min(nextReport, loop.Now() + 100 * kMs));
    // The rest runs once a second; nextReport steps by whole seconds, so keys per second is the
    // change in sent since the last line.
    if (loop.Now() < nextReport) continue;
    nextReport += kSec;
    if (opts.progress) {
      // A session counts as up once it has had an authentic reply; the \r and ESC[K in the format
      // redraw one line in place.
      const auto up = std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s->answered(); });
      (void)std::fprintf(stderr, "\r\033[Kremote-probe: %ld/%zu sessions up, %lu keys/s, echo p50 %s ms p99 %s ms, %lu awaiting echo",
                         static_cast<long>(up), sessions.size(), static_cast<unsigned long>(sum.sent - lastSent),
                         Fixed(sum.latency.Quantile(0.5)).c_str(), Fixed(sum.latency.Quantile(0.99)).c_str(),
                         static_cast<unsigned long>(sum.awaiting));
      lastSent = sum.sent;
    }
  }
  // Clears the progress line so the report starts on a clean line.
  if (opts.progress) (void)std::fputs("\r\033[K", stderr);
  sum.durationS = static_cast<double>(loop.Now() - t0) / 1e9;

  // Keys still outstanding after the drain count as unanswered; a session never answered is
  // counted failed as well as started, as wrong key if anything arrived and no reply otherwise.
  for (const auto& s : sessions) {
    sum.unanswered += s->outstanding();
    if (!s->answered()) {
      ++sum.failed;
      ++sum.failures[s->received() > 0 ? "wrong key" : "no reply"];
    }
    // udp() is non-null here because only sessions whose Start succeeded were kept.
    const auto& c = s->udp()->counters();
    sum.datagramsSent += c.datagramsOut;
    sum.datagramsReceived += c.datagramsIn;
    sum.unauthenticated += c.unauthenticated;
    sum.bytesSent += c.bytesOut;
    sum.bytesReceived += c.bytesIn;
  }
  sum.impairDecided = impairment.decided + impairment.dropped;
  sum.impairDropped = impairment.dropped;
  sum.impairDuplicated = impairment.duplicated;
  sum.impairDelayed = impairment.delayed;
  // The CPU figure covers the whole process over the run, set-up and drain included.
  sum.cpuS = CpuSeconds() - cpu0;
  return sum;
}

vesk::Result<std::vector<LoadTarget>> ParseTargets(const std::string& text,
                                                   const std::string& defaultHost) {
  // Blank lines and lines starting with # are skipped but still counted, so error line numbers
  // match the text; the first bad line ends the parse and no targets are returned.
  std::vector<LoadTarget> out;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::istringstream f(line);
    std::string a, b, c, extra;
    // A fourth field reveals extra words; a line with fewer than three fields leaves c empty.
    f >> a >> b >> c >> extra;
    if (a.empty() || a[0] == '#') continue;
    if (c.empty() || !extra.empty()) {
      return vesk::Error("line " + std::to_string(n) + ": want '<host> <port> <key>' or 'READY <port> <key>'");
    }
    // READY lines take defaultHost; the label keeps the port text as written.
    const std::string host = a == "READY" ? defaultHost : a;
    // The key is decoded before the address is resolved, so a line with both faults reports the
    // key.
    auto key = vesk::DecodeBase64Key(c);
    if (!key.ok()) return vesk::Error("line " + std::to_string(n) + ": bad key: " + std::string(key.error().text()));
    auto addr = net::ResolveUdp(net::AddressText(host, net::ParsePort(b)));
    if (!addr.ok()) return vesk::Error("line " + std::to_string(n) + ": " + std::string(addr.error().text()));
    std::string label = host;
    label += ":";
    label += b;
    out.push_back({addr.value(), std::move(key).value(), std::move(label)});
  }
  return out;
}

std::string FormatLoadText(const LoadSummary& s) {
  const Histogram& h = s.latency;
  // Rates divide by the duration, or by 1 when it is zero, so an empty summary prints zero rates
  // instead of dividing by zero.
  const double d = s.durationS > 0 ? s.durationS : 1;
  std::string o;
  o += "Sessions    started " + std::to_string(s.started) + ", failed " + std::to_string(s.failed) + "\n";
  for (const auto& [why, n] : s.failures) o += "  failed: " + why + ": " + std::to_string(n) + "\n";
  o += "Keystrokes  sent " + std::to_string(s.sent) + ", echoed " + std::to_string(s.echoed) +
       ", unanswered " + std::to_string(s.unanswered) + ", duplicated " + std::to_string(s.duplicated) + "\n";
  o += "Latency     min " + Fixed(h.MinMs()) + " ms, p50 " + Fixed(h.Quantile(0.5)) + " ms, p90 " +
       Fixed(h.Quantile(0.9)) + " ms, p99 " + Fixed(h.Quantile(0.99)) + " ms, p99.9 " +
       Fixed(h.Quantile(0.999)) + " ms, max " + Fixed(h.MaxMs()) + " ms\n";
  o += "  Latency Distribution\n";
  // Each row is an upper bucket edge clamped to the extremes, in ms.
  for (double q : {0.5, 0.75, 0.9, 0.99, 0.999, 0.9999}) {
    char line[64];
    (void)std::snprintf(line, sizeof line, "  %8.3f%%  %10.3f ms\n", q * 100, h.Quantile(q));
    o += line;
  }
  o += "Datagrams   sent " + std::to_string(s.datagramsSent) + " (" + Fixed(static_cast<double>(s.datagramsSent) / d, 1) +
       "/s), received " + std::to_string(s.datagramsReceived) + " (" +
       Fixed(static_cast<double>(s.datagramsReceived) / d, 1) + "/s), unauthenticated " +
       std::to_string(s.unauthenticated) + "\n";
  // kB here is 1000 bytes.
  o += "Bytes       sent " + std::to_string(s.bytesSent) + " (" + Fixed(static_cast<double>(s.bytesSent) / d / 1e3, 1) +
       " kB/s), received " + std::to_string(s.bytesReceived) + " (" +
       Fixed(static_cast<double>(s.bytesReceived) / d / 1e3, 1) + " kB/s)\n";
  // The impairment line appears only when any datagram went through impairment.
  if (s.impairDecided != 0) {
    o += "Impairment  " + std::to_string(s.impairDecided) + " datagrams: dropped " + std::to_string(s.impairDropped) +
         ", duplicated " + std::to_string(s.impairDuplicated) + ", delayed " + std::to_string(s.impairDelayed) + "\n";
  }
  o += "Duration    " + Fixed(s.durationS, 2) + " s, probe CPU " + Fixed(s.cpuS, 2) + " s\n";
  return o;
}

std::string FormatLoadJson(const LoadSummary& s) {
  // ordered_json keeps keys in insertion order, so the output follows the text report; awaiting is
  // left out since it only matters while running.
  nlohmann::ordered_json j;
  j["sessions"] = {{"started", s.started}, {"failed", s.failed}, {"failures", s.failures}};
  j["keystrokes"] = {{"sent", s.sent}, {"echoed", s.echoed}, {"unanswered", s.unanswered},
                     {"duplicated", s.duplicated}};
  nlohmann::ordered_json lat;
  lat["min"] = s.latency.MinMs();
  lat["p50"] = s.latency.Quantile(0.5);
  lat["p90"] = s.latency.Quantile(0.9);
  lat["p99"] = s.latency.Quantile(0.99);
  lat["p999"] = s.latency.Quantile(0.999);
  lat["max"] = s.latency.MaxMs();
  lat["buckets"] = nlohmann::ordered_json::array();
  // Buckets go out as [upper edge in ms, count] pairs, the shape ParseLoadJson reads back through
  // AddBucket.
  for (const auto& [upper, n] : s.latency.Buckets()) lat["buckets"].push_back({upper, n});
  j["latency_ms"] = lat;
  j["datagrams"] = {{"sent", s.datagramsSent}, {"received", s.datagramsReceived},
                    {"unauthenticated", s.unauthenticated}};
  j["bytes"] = {{"sent", s.bytesSent}, {"received", s.bytesReceived}};
  j["impairment"] = {{"datagrams", s.impairDecided}, {"dropped", s.impairDropped},
                     {"duplicated", s.impairDuplicated}, {"delayed", s.impairDelayed}};
  j["duration_s"] = s.durationS;
  j["cpu_s"] = s.cpuS;
  j["label"] = s.label;
  return j.dump(2) + "\n";
}

vesk::Result<LoadSummary> ParseLoadJson(const std::string& text) {
  // The JSON library reports malformed input by exception; it stops here.
  try {
    // at() throws on a missing key and get() on a wrong type, and either becomes the error below;
    // label and impairment may be absent, so summaries without them still load.
    const auto j = nlohmann::json::parse(text);
    LoadSummary s;
    s.started = j.at("sessions").at("started").get<std::uint64_t>();
    s.failed = j.at("sessions").at("failed").get<std::uint64_t>();
    for (const auto& [k, v] : j.at("sessions").at("failures").items()) s.failures[k] = v.get<std::uint64_t>();
    const auto& k = j.at("keystrokes");
    s.sent = k.at("sent").get<std::uint64_t>();
    s.echoed = k.at("echoed").get<std::uint64_t>();
    s.unanswered = k.at("unanswered").get<std::uint64_t>();
    s.duplicated = k.at("duplicated").get<std::uint64_t>();
    const auto& l = j.at("latency_ms");
    // The histogram is rebuilt from its buckets, then given the stored extremes, which AddBucket
    // does not set; without them every quantile would be clamped to 0.
    for (const auto& b : l.at("buckets")) s.latency.AddBucket(b.at(0).get<double>(), b.at(1).get<std::uint64_t>());
    s.latency.SetExtremes(l.at("min").get<double>(), l.at("max").get<double>());
    s.datagramsSent = j.at("datagrams").at("sent").get<std::uint64_t>();
    s.datagramsReceived = j.at("datagrams").at("received").get<std::uint64_t>();
    s.unauthenticated = j.at("datagrams").at("unauthenticated").get<std::uint64_t>();
    s.bytesSent = j.at("bytes").at("sent").get<std::uint64_t>();
    s.bytesReceived = j.at("bytes").at("received").get<std::uint64_t>();
    s.durationS = j.at("duration_s").get<double>();
    s.cpuS = j.at("cpu_s").get<double>();
    if (j.contains("label")) s.label = j.at("label").get<std::string>();
    if (j.contains("impairment")) {
      const auto& im = j.at("impairment");
      s.impairDecided = im.at("datagrams").get<std::uint64_t>();
      s.impairDropped = im.at("dropped").get<std::uint64_t>();
      s.impairDuplicated = im.at("duplicated").get<std::uint64_t>();
      s.impairDelayed = im.at("delayed").get<std::uint64_t>();
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return vesk::Error(std::string("not a load summary: ") + e.what());
  }
}

// Counts, failures by reason and histogram buckets add up, and cpuS sums over runs; label and
// awaiting keep whatever into already holds.
void MergeInto(LoadSummary& into, const LoadSummary& from) {
  into.started += from.started;
  into.failed += from.failed;
  for (const auto& [k, v] : from.failures) into.failures[k] += v;
  into.sent += from.sent;
  into.echoed += from.echoed;
  into.unanswered += from.unanswered;
  into.duplicated += from.duplicated;
  into.latency.Merge(from.latency);
  into.datagramsSent += from.datagramsSent;
  into.datagramsReceived += from.datagramsReceived;
  into.unauthenticated += from.unauthenticated;
  into.bytesSent += from.bytesSent;
  into.bytesReceived += from.bytesReceived;
  into.impairDecided += from.impairDecided;
  into.impairDropped += from.impairDropped;
  into.impairDuplicated += from.impairDuplicated;
  into.impairDelayed += from.impairDelayed;
  into.durationS = std::max(into.durationS, from.durationS);  // runs side by side
  into.cpuS += from.cpuS;
}

std::string PlotSvg(const std::vector<LoadSummary>& runs) {
  // x: the percentile on a "nines" scale, log10(1 / (1 - p)), to 99.999%;
  // y: latency on a log scale.
  constexpr double kW = 720, kH = 420, kL = 70, kR = 20, kT = 30, kB = 50;
  constexpr double kMaxNines = 5;
  // lo and hi span every run with samples; lo is floored at 1e-3 ms so its logarithm stays finite
  // when a minimum is 0.
  double lo = 1e9, hi = 0;
  for (const auto& r : runs) {
    if (r.latency.count() == 0) continue;
    lo = std::min(lo, std::max(r.latency.MinMs(), 1e-3));
    hi = std::max(hi, r.latency.MaxMs());
  }
  // With no samples in any run the axis falls back to 0.01 to 10 ms.
  if (hi <= 0) {
    lo = 0.01;
    hi = 10;
  }
  // The y axis spans whole decades, at least one: lo 0.3 ms and hi 42 ms give decades -1 to 2,
  // that is 0.1 to 100 ms.
  const double yLo = std::floor(std::log10(lo)), yHi = std::max(std::ceil(std::log10(hi)), yLo + 1);
  // x maps nines linearly across the plot width, capped at 5; 99% is 2 nines, two fifths of the
  // way across.
  auto x = [&](double nines) { return kL + (kW - kL - kR) * std::min(nines, kMaxNines) / kMaxNines; };
  // Log-scale y with larger latencies higher up; values at or below 0 are raised to 1e-6 ms first.
  auto y = [&](double ms) {
    return kH - kB - (kH - kT - kB) * (std::log10(std::max(ms, 1e-6)) - yLo) / (yHi - yLo);
  };
  std::string o = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"720\" height=\"420\" font-family=\"sans-serif\" font-size=\"12\">\n";
  o += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  o += "<text x=\"360\" y=\"18\" text-anchor=\"middle\">Keystroke-to-echo latency by percentile</text>\n";
  const char* labels[] = {"0%", "90%", "99%", "99.9%", "99.99%", "99.999%"};
  // One vertical grid line and label per nine, from 0% to 99.999%.
  for (int n = 0; n <= 5; ++n) {
    o += "<line x1=\"" + Fixed(x(n), 1) + "\" y1=\"" + Fixed(kT, 1) + "\" x2=\"" + Fixed(x(n), 1) + "\" y2=\"" +
         Fixed(kH - kB, 1) + "\" stroke=\"#ddd\"/>\n";
    o += "<text x=\"" + Fixed(x(n), 1) + "\" y=\"" + Fixed(kH - kB + 16, 1) + "\" text-anchor=\"middle\">" + labels[n] + "</text>\n";
  }
  for (int k = 0; yLo + k <= yHi; ++k) {
    const double e = yLo + k;
    const double v = std::pow(10, e);
    o += "<line x1=\"" + Fixed(kL, 1) + "\" y1=\"" + Fixed(y(v), 1) + "\" x2=\"" + Fixed(kW - kR, 1) + "\" y2=\"" +
         Fixed(y(v), 1) + "\" stroke=\"#ddd\"/>\n";
    // Sub-millisecond ticks get as many decimals as the decade needs: 10^-2 prints as 0.01 ms.
    o += "<text x=\"" + Fixed(kL - 6, 1) + "\" y=\"" + Fixed(y(v) + 4, 1) + "\" text-anchor=\"end\">" +
         (v < 1 ? Fixed(v, static_cast<int>(-e)) : Fixed(v, 0)) + " ms</text>\n";
  }
  o += "<text x=\"360\" y=\"" + Fixed(kH - 12, 1) + "\" text-anchor=\"middle\">percentile</text>\n";
  const char* colors[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b"};
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Histogram& h = runs[r].latency;
    // A run without samples draws nothing, but its index still uses up a colour and a legend slot.
    if (h.count() == 0) continue;
    std::string pts;
    // Each curve is 101 points evenly spaced in nines from 0 to 5, with p = 1 - 10^-nines.
    for (int step = 0; step <= 100; ++step) {
      const double nines = kMaxNines * step / 100.0;
      const double p = 1 - std::pow(10, -nines);
      pts += Fixed(x(nines), 1) + "," + Fixed(y(h.Quantile(p)), 1) + " ";
    }
    // Colours repeat after six runs.
    const char* color = colors[r % 6];
    o += "<polyline fill=\"none\" stroke=\"" + std::string(color) + "\" stroke-width=\"2\" points=\"" + pts + "\"/>\n";
    // Unlabelled runs are named by their 1-based position.
    const std::string label = runs[r].label.empty() ? "run " + std::to_string(r + 1) : runs[r].label;
    o += "<text x=\"" + Fixed(kL + 10, 1) + "\" y=\"" + Fixed(kT + 16 + 16 * static_cast<double>(r), 1) + "\" fill=\"" +
         color + "\">" + XmlEscape(label) + "</text>\n";
  }
  o += "</svg>\n";
  return o;
}

}  // namespace remoteprobe
