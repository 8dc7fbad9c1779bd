// The scripted session of remote-test: the flush operation, the 20 ms
// ticker, the receive loop and the script itself.
#ifndef CMD_REMOTE_TEST_SESSION_H_
#define CMD_REMOTE_TEST_SESSION_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "vesk/transport.h"

namespace remotetest {

// Writes text to fd with one write call per piece (retrying only what a
// partial write left), ignoring errors.
void WriteAll(int fd, std::string_view text);

// Sends what the transport has due. Flushes from different threads are
// serialised, Tick together with its writes, so datagrams always leave in
// sequence order: a datagram overtaken by a later-numbered one is dropped by
// the peer, and with it any diff it carried, for good.
class Flusher {
 public:
  Flusher(vesk::Transport& transport, int sock) : transport_(transport), sock_(sock) {}
  void Flush();

 private:
  vesk::Transport& transport_;
  int sock_;
  std::mutex mu_;  // the driver's own; never the transport's
};

// Calls onTick on the ticks of a grid of the given period, on a thread of its
// own. A tick that falls due while onTick is still running is kept (at most
// one); the rest are dropped. After Stop no new call starts. The thread is
// detached: the process may end without waiting for it.
//
// With nextDue, the earliest time at which onTick has anything to do, the
// ticks before it are slept through: the thread wakes on the first tick of
// the grid at or after that time. Wake makes it look again (the time may
// have come nearer); calls stay on the grid.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  Ticker(std::chrono::nanoseconds period, std::function<void()> onTick,
         std::function<Clock::time_point()> nextDue = nullptr);
  void Wake();
  // Wakes the thread only if due is a tick or more before the tick it is
  // sleeping until: cheap enough to call for every datagram received.
  void WakeIfSooner(Clock::time_point due);
  void Stop();

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool woken = false;
    Clock::time_point sleepingUntil = Clock::time_point::max();
  };
  std::chrono::nanoseconds period_;
  std::shared_ptr<Shared> shared_;
};

// Reads datagrams from sock until a read fails, hands each to Recv and
// writes the report of each accepted diff to outFd. onAuthentic, when
// given, is called after each datagram that opened.
void ReceiveLoop(vesk::Transport& transport, int sock, int outFd,
                 const std::function<void()>& onAuthentic = nullptr);

struct ScriptTiming {
  std::chrono::nanoseconds tick = std::chrono::milliseconds(20);
  std::chrono::nanoseconds initialWait = std::chrono::seconds(5);
  std::chrono::nanoseconds finalWait = std::chrono::seconds(3);
};

// Plays the script against the server behind sock: keep-alive, 80x24 resize,
// wait, "ls" and Enter, wait. Starts the receive and tick threads (detached)
// and stops the ticker at the end; the caller closes the socket and exits.
void RunScript(vesk::Transport& transport, int sock, int outFd, const ScriptTiming& timing = {});

}  // namespace remotetest

#endif  // CMD_REMOTE_TEST_SESSION_H_
