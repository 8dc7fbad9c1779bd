// The event layer: one thread drives any number of descriptors and timers.
//
// A Loop waits in epoll for readiness of the descriptors it watches and for
// the earliest of its timers, then calls their callbacks on its own thread.
// Nothing costs anything while it waits: an idle session is one armed timer
// in a heap and one descriptor in the epoll set. Callbacks may add, change
// and remove watches and timers, their own included.
//
// Not thread-safe: everything is called from the loop's thread (or before
// Run starts).
#ifndef NET_LOOP_H_
#define NET_LOOP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_set>
#include <vector>

#include "vesk/base.h"
#include "vesk/transport.h"

namespace net {

using vesk::Duration;
using vesk::TimePoint;

// Raises the soft limit on open files to the hard limit, so that thousands of
// sockets fit. Returns the soft limit in force afterwards.
std::uint64_t RaiseOpenFileLimit();

// "<what>: <strerror(errno)>", for errors from system calls.
vesk::Error SystemError(const char* what);

class Loop {
 public:
  using FdCallback = std::function<void(std::uint32_t events)>;
  using TimerCallback = std::function<void()>;
  using TimerId = std::uint32_t;
  class Watch;

  static vesk::Result<std::unique_ptr<Loop>> New(vesk::Clock& clock = vesk::RealClock());
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Watches fd (which the caller keeps open until Remove) for events, a mask
  // of EPOLLIN and EPOLLOUT; cb gets the events that occurred (EPOLLERR and
  // EPOLLHUP included).
  vesk::Result<Watch*> Add(int fd, std::uint32_t events, FdCallback cb);
  // Changes what w waits for; 0 waits for nothing (errors and hang-ups
  // still arrive).
  void Modify(Watch* w, std::uint32_t events);
  // Stops watching; w is invalid afterwards. Safe from any callback.
  void Remove(Watch* w);

  TimerId NewTimer(TimerCallback cb);
  // Fires the timer once at `when` (at once if that has passed), replacing
  // any earlier arming.
  void Arm(TimerId id, TimePoint when);
  void Disarm(TimerId id);
  // Disarms and releases the timer; id may be reused afterwards.
  void FreeTimer(TimerId id);
  bool Armed(TimerId id) const;

  // Runs cb at the end of the current round, after every callback of it has
  // returned: the way to destroy an object from inside its own callback.
  void Defer(std::function<void()> cb) { deferred_.push_back(std::move(cb)); }

  // Runs until Stop. Returns at once if Stop was called before.
  void Run();
  // Runs one round: waits at most until `deadline` for events or timers,
  // and handles what is ready. For tests and for owners with loops of their
  // own.
  void RunOnce(TimePoint deadline);
  void Stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  vesk::Clock& clock() { return clock_; }
  TimePoint Now() { return clock_.Now(); }

  std::size_t watchCount() const { return watches_; }
  std::size_t armedTimers() const { return armed_; }

 private:
  explicit Loop(vesk::Clock& clock) : clock_(clock) {}
  void fireTimers();
  void runDeferred();

  struct TimerSlot {
    TimerCallback cb;
    TimePoint when = 0;
    std::uint32_t gen = 0;
    bool armed = false;
    bool used = false;
  };
  struct HeapEntry {
    TimePoint when;
    TimerId id;
    std::uint32_t gen;
    bool operator>(const HeapEntry& o) const { return when > o.when; }
  };

  vesk::Clock& clock_;
  int epfd_ = -1;
  bool stopped_ = false;
  std::size_t watches_ = 0;
  std::size_t armed_ = 0;
  std::vector<TimerSlot> timers_;
  std::vector<TimerId> freeTimers_;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap_;
  std::unordered_set<Watch*> live_;
  std::vector<std::function<void()>> deferred_;
  // Watches removed during a round are deleted after it, since the epoll
  // batch being dispatched may still name them.
  std::vector<Watch*> removed_;
};

}  // namespace net

#endif  // NET_LOOP_H_
