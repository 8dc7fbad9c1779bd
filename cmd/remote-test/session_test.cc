#include "cmd/remote-test/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "vesk/pb.h"
#include "vesk/test_util.h"

namespace remotetest {
namespace {

using vesk::testing::Hex;

std::unique_ptr<vesk::OCB> MakeOCB() {
  return std::move(vesk::NewOCB(Hex("0f0e0d0c0b0a09080706050403020100"))).value();
}

struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

// Several threads flushing at once: the datagrams must reach the socket in
// sequence order, or the peer would drop the overtaken ones.
TEST(Flusher, DatagramsLeaveInSequenceOrder) {
  auto ocb = MakeOCB();
  auto t = vesk::NewTransport(*ocb, false);
  SocketPair sp;
  int size = 1 << 20;
  setsockopt(sp.fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  Flusher flusher(*t, sp.fd[0]);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        t->SetPending({static_cast<std::uint8_t>(i)});
        flusher.Flush();
      }
    });
  }
  std::vector<std::uint64_t> seqs;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint8_t buf[2048];
    while (true) {
      const ssize_t n = recv(sp.fd[1], buf, sizeof buf, done ? MSG_DONTWAIT : 0);
      if (n <= 0) break;
      seqs.push_back(vesk::LoadBE64(buf));
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  // Wake the reader if it is blocked with nothing left to read.
  const std::uint8_t end[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  send(sp.fd[0], end, sizeof end, 0);
  reader.join();
  ASSERT_GT(seqs.size(), 1u);
  ASSERT_EQ(seqs.back(), ~0ull);
  seqs.pop_back();
  EXPECT_EQ(seqs.size(), t->Snapshot().seqOut);
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << i;
}

TEST(Ticker, SlowHandlerGetsAtMostOneQueuedTick) {
  std::atomic<int> calls{0};
  Ticker ticker(std::chrono::milliseconds(2), [&] {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ticker.Stop();
  const int atStop = calls.load();
  // Ticks that fell due during each 30 ms call were dropped, not queued:
  // about one call per 30 ms, never the ~150 a 2 ms period would give.
  EXPECT_GE(atStop, 2);
  EXPECT_LE(atStop, 12);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(calls.load(), atStop + 1);  // one call may have been under way
  const int later = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), later);  // nothing new starts after Stop
}

// With a due time far ahead the ticker sleeps through its ticks; when work
// falls due and it is woken, it runs the handler on its next tick.
TEST(Ticker, SleepsUntilDueAndTicksWhenWorkFallsDue) {
  using Clock = Ticker::Clock;
  std::atomic<int> calls{0};
  std::atomic<Clock::rep> due{(Clock::now() + std::chrono::hours(1)).time_since_epoch().count()};
  Ticker ticker(std::chrono::milliseconds(5), [&] { ++calls; },
                [&] { return Clock::time_point(Clock::duration(due.load())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 0);  // twenty ticks slept through
  ticker.Wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 0);  // woken, but nothing due: no call
  due = Clock::now().time_since_epoch().count();
  ticker.Wake();
  for (int i = 0; i < 200 && calls.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(calls.load(), 1);
  due = (Clock::now() + std::chrono::hours(1)).time_since_epoch().count();
  ticker.Wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int settled = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), settled);
  ticker.Stop();
}

// The receive loop prints what accepted host messages hold and stops quietly
// when its socket fails.
TEST(ReceiveLoop, PrintsReportsAndEndsOnReadFailure) {
  auto ocb = MakeOCB();
  auto client = vesk::NewTransport(*ocb, false);
  auto server = vesk::NewTransport(*ocb, true);
  SocketPair sp;
  int out[2];
  ASSERT_EQ(pipe(out), 0);

  auto send = [&](const vesk::Bytes& diff) {
    server->SetPending(diff);
    for (const auto& d : server->Tick()) ::send(sp.fd[0], d.data(), d.size(), 0);
  };
  vesk::HostInstruction hi;
  hi.Hoststring = vesk::testing::Str("total 0\r\n");
  hi.Width = 80;
  hi.Height = 24;
  send(vesk::MarshalHostMessage({hi}));
  send(Hex("12 00"));
  ::send(sp.fd[0], "junk", 4, 0);

  // Once the queue is drained the read times out, which is a failed read.
  timeval tv{0, 200000};
  setsockopt(sp.fd[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread loop([&] { ReceiveLoop(*client, sp.fd[1], out[1]); });
  loop.join();
  close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(out[0]);
  EXPECT_EQ(got,
            "=== hoststring (9 bytes) ===\ntotal 0\r\n\n=== end ===\n=== resize: 80x24 ===\n"
            "unmarshal error: vesk/pb: unexpected field in HostMessage\n");
}

}  // namespace
}  // namespace remotetest
