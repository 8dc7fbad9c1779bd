// A fault-injecting UDP relay for tests, placed between remote-test and a
// server on loopback. Every fault has a rate and the whole run a seed, so a
// run can be reproduced.
//
//   chaos_proxy --target PORT [options]
// prints "PROXY <port>" (the port to point the client at), relays until
// --duration seconds have passed, then prints one line of counts on stderr.
//
// Options (rates are probabilities per datagram, 0 to 1):
//   --seed N            random seed (default 1)
//   --drop R            drop the datagram
//   --dup R             send it twice
//   --reorder R         hold it back by a random delay up to --delay-ms
//   --delay-ms N        (default 50)
//   --flip R            flip one random bit
//   --truncate R        cut it to a random shorter length
//   --replay-after-ms N send every datagram again N ms later
//   --flood N           inject N datagrams per second towards each side
//   --flood-kind K      random (random bytes) or forged (the right direction
//                       bit and rising sequence numbers, but no valid tag)
//   --duration S        seconds to run (default 12)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "net/impair.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Options {
  int target = 0;
  std::uint64_t seed = 1;
  double drop = 0, dup = 0, reorder = 0, flip = 0, truncate = 0;
  int delayMs = 50;
  int replayAfterMs = -1;
  int flood = 0;
  bool forged = false;
  int duration = 12;
};

struct Pending {
  Clock::time_point due;
  bool toServer;
  Bytes data;
};

struct Counts {
  long in = 0, dropped = 0, duplicated = 0, reordered = 0, flipped = 0, truncated = 0,
       replayed = 0, injected = 0, delivered = 0;
};

int Int(const char* v) { return static_cast<int>(std::strtol(v, nullptr, 10)); }
double Real(const char* v) { return std::strtod(v, nullptr); }

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--target") o.target = Int(v);
    else if (k == "--seed") o.seed = std::strtoull(v, nullptr, 10);
    else if (k == "--drop") o.drop = Real(v);
    else if (k == "--dup") o.dup = Real(v);
    else if (k == "--reorder") o.reorder = Real(v);
    else if (k == "--delay-ms") o.delayMs = Int(v);
    else if (k == "--flip") o.flip = Real(v);
    else if (k == "--truncate") o.truncate = Real(v);
    else if (k == "--replay-after-ms") o.replayAfterMs = Int(v);
    else if (k == "--flood") o.flood = Int(v);
    else if (k == "--flood-kind") o.forged = std::string(v) == "forged";
    else if (k == "--duration") o.duration = Int(v);
    else return false;
  }
  return o.target > 0;
}

int LoopbackSocket(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const int rc = port == 0 ? bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                          : connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0) {
    std::perror("chaos_proxy: socket");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    (void)std::fputs("usage: chaos_proxy --target PORT [options]; see the source\n", stderr);
    return 2;
  }
  // Loss, duplication and delay come from the same code the load tool uses.
  net::Impairment imp({o.drop, o.dup, o.reorder, std::max(1, o.delayMs)}, o.seed);
  std::mt19937_64& rng = imp.rng();
  auto chance = [&](double r) { return imp.chance(r); };

  const int front = LoopbackSocket(0);         // the client talks to this
  const int back = LoopbackSocket(o.target);   // connected to the server
  sockaddr_in self{};
  socklen_t len = sizeof self;
  getsockname(front, reinterpret_cast<sockaddr*>(&self), &len);
  std::printf("PROXY %d\n", ntohs(self.sin_port));
  (void)std::fflush(stdout);

  sockaddr_in client{};
  bool haveClient = false;
  std::multimap<Clock::time_point, Pending> queue;
  Counts n;
  std::uint64_t forgedSeq[2] = {1000000, 1000000};

  auto send = [&](bool toServer, const Bytes& d) {
    if (toServer) {
      ::send(back, d.data(), d.size(), 0);
    } else if (haveClient) {
      sendto(front, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    }
  };
  auto later = [&](Clock::time_point due, bool toServer, Bytes d) {
    queue.emplace(due, Pending{due, toServer, std::move(d)});
  };

  // Applies the faults to one datagram travelling one way.
  auto relay = [&](bool toServer, Bytes d) {
    ++n.in;
    const auto now = Clock::now();
    if (o.replayAfterMs >= 0) {
      later(now + std::chrono::milliseconds(o.replayAfterMs), toServer, d);
      ++n.replayed;
    }
    const net::Impairment::Fate fate = imp.Decide();
    if (fate.copies == 0) {
      ++n.dropped;
      return;
    }
    if (chance(o.flip) && !d.empty()) {
      const std::size_t bit = rng() % (d.size() * 8);
      d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      ++n.flipped;
    }
    if (chance(o.truncate) && !d.empty()) {
      d.resize(rng() % d.size());
      ++n.truncated;
    }
    if (fate.copies == 2) ++n.duplicated;
    for (std::size_t c = 0; c < static_cast<std::size_t>(fate.copies); ++c) {
      if (fate.delay[c] > 0) {
        ++n.reordered;
        later(now + std::chrono::nanoseconds(fate.delay[c]), toServer, d);
      } else {
        send(toServer, d);
        ++n.delivered;
      }
    }
  };

  auto inject = [&](bool toServer) {
    Bytes d(24 + rng() % 80);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    if (o.forged) {
      // What a peer without the key can do best: the direction bit the
      // receiver wants and a sequence number above everything so far.
      const std::uint64_t word = (toServer ? 0 : (std::uint64_t{1} << 63)) | ++forgedSeq[toServer];
      for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
    }
    send(toServer, d);
    ++n.injected;
  };

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.duration);
  auto nextFlood = start;
  const auto floodGap = o.flood > 0 ? std::chrono::nanoseconds(1'000'000'000 / o.flood)
                                    : std::chrono::nanoseconds(0);
  std::uint8_t buf[65536];
  while (Clock::now() < end) {
    int timeout = 5;
    if (!queue.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          queue.begin()->first - Clock::now());
      timeout = std::max<int>(0, std::min<int>(timeout, static_cast<int>(wait.count())));
    }
    if (o.flood > 0) timeout = std::min(timeout, 1);
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    if (poll(fds, 2, timeout) > 0) {
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t r = recvfrom(front, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (r >= 0) {
          client = from;
          haveClient = true;
          relay(true, Bytes(buf, buf + r));
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t r = recv(back, buf, sizeof buf, 0);
        if (r >= 0) relay(false, Bytes(buf, buf + r));
      }
    }
    const auto now = Clock::now();
    while (!queue.empty() && queue.begin()->first <= now) {
      send(queue.begin()->second.toServer, queue.begin()->second.data);
      ++n.delivered;
      queue.erase(queue.begin());
    }
    while (o.flood > 0 && nextFlood <= now) {
      inject(true);
      if (haveClient) inject(false);
      nextFlood += floodGap;
    }
  }
  (void)std::fprintf(stderr,
               "chaos_proxy: in=%ld dropped=%ld duplicated=%ld reordered=%ld flipped=%ld "
               "truncated=%ld replayed=%ld injected=%ld delivered=%ld\n",
               n.in, n.dropped, n.duplicated, n.reordered, n.flipped, n.truncated, n.replayed,
               n.injected, n.delivered);
  return 0;
}
