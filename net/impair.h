// A bad network on demand: loss, duplication and delay of datagrams, each at
// a rate, drawn from a seeded generator so that a run can be repeated. The
// load tool applies it to its own datagrams in both directions; the test
// relay applies it between two peers.
#ifndef NET_IMPAIR_H_
#define NET_IMPAIR_H_

#include <array>
#include <cstdint>
#include <random>

#include "vesk/transport.h"

namespace net {

struct ImpairmentRates {
  double loss = 0;     // dropped
  double dup = 0;      // sent twice
  double reorder = 0;  // held back by 1..delayMs milliseconds
  int delayMs = 50;
  bool active() const { return loss > 0 || dup > 0 || reorder > 0; }
};

class Impairment {
 public:
  Impairment(const ImpairmentRates& rates, std::uint64_t seed) : rates_(rates), rng_(seed) {}

  // What becomes of one datagram: `copies` of it go on (0: it is lost), the
  // i-th after delay[i] (0: at once).
  struct Fate {
    int copies = 1;
    std::array<vesk::Duration, 2> delay{0, 0};
  };
  Fate Decide() {
    Fate f;
    if (chance(rates_.loss)) {
      ++dropped;
      f.copies = 0;
      return f;
    }
    if (chance(rates_.dup)) {
      ++duplicated;
      f.copies = 2;
    }
    for (int i = 0; i < f.copies; ++i) {
      if (chance(rates_.reorder)) {
        ++delayed;
        const auto ms = 1 + static_cast<vesk::Duration>(rng_() % static_cast<std::uint64_t>(
                                                             rates_.delayMs > 0 ? rates_.delayMs : 1));
        f.delay[static_cast<std::size_t>(i)] = ms * vesk::kMillisecond;
      }
    }
    ++decided;
    return f;
  }

  // For faults of its owner's own (bit flips, truncation) from the same
  // seeded sequence.
  std::mt19937_64& rng() { return rng_; }
  bool chance(double p) { return p > 0 && unit_(rng_) < p; }
  const ImpairmentRates& rates() const { return rates_; }

  std::uint64_t decided = 0, dropped = 0, duplicated = 0, delayed = 0;

 private:
  ImpairmentRates rates_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> unit_{0, 1};
};

}  // namespace net

#endif  // NET_IMPAIR_H_
