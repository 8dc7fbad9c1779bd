// `remote-probe load` and `merge`: many sessions on one thread, each typing
// one character per interval; keystroke-to-echo latency, throughput and
// failures, as text or JSON, and summaries merged across runs.
#ifndef CMD_REMOTE_PROBE_LOAD_H_
#define CMD_REMOTE_PROBE_LOAD_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/impair.h"
#include "vesk/base.h"

namespace remoteprobe {

// Keystroke-to-echo latencies on a log scale: eight buckets per doubling,
// from 1 microsecond. Summaries of runs on several machines merge exactly by
// adding their buckets.
class Histogram {
 public:
  void Add(std::int64_t ns);
  void Merge(const Histogram& o);
  std::uint64_t count() const { return count_; }
  // In milliseconds; the upper edge of the bucket that holds the quantile
  // (within 9% of the sample), and the exact extremes.
  double Quantile(double q) const;
  double MinMs() const { return count_ ? static_cast<double>(min_) / 1e6 : 0; }
  double MaxMs() const { return count_ ? static_cast<double>(max_) / 1e6 : 0; }
  // [upper edge in ms, count] for every bucket that holds samples.
  std::vector<std::pair<double, std::uint64_t>> Buckets() const;
  void AddBucket(double upperMs, std::uint64_t n);
  void SetExtremes(double minMs, double maxMs);

 private:
  static constexpr int kPerDoubling = 8;
  static double upperNs(std::size_t i);
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  std::int64_t min_ = 0, max_ = 0;
};

struct LoadTarget {
  net::UdpAddress addr;
  vesk::Bytes key;
  std::string label;  // host:port, for failures
};

struct LoadOptions {
  double durationSeconds = 10;
  double intervalMs = 1000;
  net::ImpairmentRates impair;
  std::uint64_t seed = 1;
  bool progress = false;
};

struct LoadSummary {
  std::uint64_t started = 0, failed = 0;
  std::map<std::string, std::uint64_t> failures;
  std::uint64_t sent = 0, echoed = 0, unanswered = 0, duplicated = 0;
  std::uint64_t awaiting = 0;  // sent, not yet echoed (while running)
  Histogram latency;
  std::uint64_t datagramsSent = 0, datagramsReceived = 0, unauthenticated = 0;
  std::uint64_t bytesSent = 0, bytesReceived = 0;
  // What the impairment did to the probe's datagrams, both ways.
  std::uint64_t impairDecided = 0, impairDropped = 0, impairDuplicated = 0, impairDelayed = 0;
  double durationS = 0, cpuS = 0;
  std::string label;  // for plots of merged runs
};

LoadSummary RunLoad(const std::vector<LoadTarget>& targets, const LoadOptions& opts);

// Lines "<host> <port> <base64key>", or "READY <port> <base64key>" with
// defaultHost. Returns an error naming the first bad line.
vesk::Result<std::vector<LoadTarget>> ParseTargets(const std::string& text,
                                                   const std::string& defaultHost);

std::string FormatLoadText(const LoadSummary& s);
std::string FormatLoadJson(const LoadSummary& s);
vesk::Result<LoadSummary> ParseLoadJson(const std::string& text);
void MergeInto(LoadSummary& into, const LoadSummary& from);

// A percentile curve per run on logarithmic axes, as an SVG document.
std::string PlotSvg(const std::vector<LoadSummary>& runs);

}  // namespace remoteprobe

#endif  // CMD_REMOTE_PROBE_LOAD_H_
