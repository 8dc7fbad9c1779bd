/*
 * Implements the epoll loop. Each watch is a heap object whose pointer rides in its epoll events,
 * and timers are slots in a vector indexed by id, ordered by a min-heap of (when, id, gen)
 * entries. Disarming or re-arming bumps a slot's generation instead of searching the heap, so
 * outdated entries are skipped as they surface. Each round waits for the earliest timer or the
 * deadline, dispatches descriptor events, fires due timers, runs deferred callbacks, and only then
 * frees the watches removed during it.
 */
#include "net/loop.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace net {

std::uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
    (void)getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

vesk::Error SystemError(const char* what) {
  return vesk::Error(std::string(what) + ": " + std::strerror(errno));
}

class Loop::Watch {
 public:
  int fd;
  std::uint32_t events;
  FdCallback cb;
  bool dead = false;
};

vesk::Result<std::unique_ptr<Loop>> Loop::New(vesk::Clock& clock) {
  std::unique_ptr<Loop> loop(new Loop(clock));
  loop->epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (loop->epfd_ < 0) return SystemError("epoll_create1");
  return loop;
}

Loop::~Loop() {
  // Deferred callbacks run before anything is freed, since they may still touch watches or timers.
  runDeferred();
  for (Watch* w : removed_) delete w;
  for (Watch* w : live_) delete w;
  if (epfd_ >= 0) close(epfd_);
}

vesk::Result<Loop::Watch*> Loop::Add(int fd, std::uint32_t events, FdCallback cb) {
  auto* w = new Watch{fd, events, std::move(cb)};
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  // The Watch was never in epoll or live_, so it is freed at once.
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const vesk::Error err = SystemError("epoll_ctl");
    delete w;
    return err;
  }
  ++watches_;
  live_.insert(w);
  return w;
}

void Loop::Modify(Watch* w, std::uint32_t events) {
  if (w->events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  // events changes only when epoll accepts the new mask, so a failed change is tried again on the
  // next call with that mask.
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, w->fd, &ev) == 0) w->events = events;
}

void Loop::Remove(Watch* w) {
  // The dead flag makes a second Remove a no-op; null is accepted too.
  if (w == nullptr || w->dead) return;
  (void)epoll_ctl(epfd_, EPOLL_CTL_DEL, w->fd, nullptr);
  w->dead = true;
  --watches_;
  live_.erase(w);
  removed_.push_back(w);
}

Loop::TimerId Loop::NewTimer(TimerCallback cb) {
  TimerId id;
  if (!freeTimers_.empty()) {
    id = freeTimers_.back();
    freeTimers_.pop_back();
  } else {
    id = static_cast<TimerId>(timers_.size());
    timers_.emplace_back();
  }
  TimerSlot& t = timers_[id];
  t.cb = std::move(cb);
  t.used = true;
  t.armed = false;
  return id;
}

void Loop::Arm(TimerId id, TimePoint when) {
  TimerSlot& t = timers_[id];
  if (t.armed && t.when == when) return;
  if (!t.armed) ++armed_;
  t.armed = true;
  t.when = when;
  // Example: arming at 10 and then at 20 leaves two heap entries, and only the second carries the
  // slot's gen, so the first is skipped when it is popped.
  ++t.gen;  // earlier heap entries of this timer are stale now
  heap_.push({when, id, t.gen});
}

void Loop::Disarm(TimerId id) {
  TimerSlot& t = timers_[id];
  if (!t.armed) return;
  t.armed = false;
  --armed_;
  ++t.gen;
}

void Loop::FreeTimer(TimerId id) {
  Disarm(id);
  TimerSlot& t = timers_[id];
  t.cb = nullptr;
  t.used = false;
  freeTimers_.push_back(id);
}

bool Loop::Armed(TimerId id) const { return timers_[id].armed; }

void Loop::fireTimers() {
  const TimePoint now = Now();
  // Take the due entries first: a callback that arms its timer for now
  // again fires in the next round, not in an endless loop here.
  std::vector<TimerId> due;
  while (!heap_.empty() && heap_.top().when <= now) {
    const HeapEntry e = heap_.top();
    heap_.pop();
    TimerSlot& t = timers_[e.id];
    // used catches a freed slot, armed a disarmed one, gen one that was re-armed or reused.
    if (!t.used || !t.armed || t.gen != e.gen) continue;  // stale
    t.armed = false;
    --armed_;
    due.push_back(e.id);
  }
  for (TimerId id : due) {
    // Copied: the callback may free or re-arm its own timer.
    const TimerCallback cb = timers_[id].cb;
    if (cb) cb();
  }
}

void Loop::RunOnce(TimePoint deadline) {
  // Drop stale entries at the top so the wait is not cut short by them.
  while (!heap_.empty()) {
    const HeapEntry& e = heap_.top();
    const TimerSlot& t = timers_[e.id];
    if (t.used && t.armed && t.gen == e.gen) break;
    heap_.pop();
  }
  TimePoint wake = deadline;
  if (!heap_.empty()) wake = std::min(wake, heap_.top().when);
  const TimePoint now = Now();
  int timeoutMs = 0;
  if (wake > now) {
    // Rounded up, so a timer never fires early; at most a millisecond late.
    const Duration wait = wake - now;
    // Example: 1.2 ms left gives a 2 ms wait. Waits stop at 60 s; a wake time already passed gives
    // 0, a plain poll.
    timeoutMs = static_cast<int>(std::min<Duration>((wait + vesk::kMillisecond - 1) /
                                                        vesk::kMillisecond,
                                                    60'000));
  }
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  const int n = epoll_wait(epfd_, events, kBatch, timeoutMs);
  for (int i = 0; i < n; ++i) {
    auto* w = static_cast<Watch*>(events[i].data.ptr);
    // A watch removed earlier in this batch is skipped; it stays allocated until the round ends.
    if (!w->dead) w->cb(events[i].events);
  }
  fireTimers();
  runDeferred();
  for (Watch* w : removed_) delete w;
  removed_.clear();
}

void Loop::runDeferred() {
  // Repeats because deferred callbacks may defer more; the swap lets them push onto deferred_
  // while this batch runs.
  while (!deferred_.empty()) {
    std::vector<std::function<void()>> now;
    now.swap(deferred_);
    for (auto& cb : now) cb();
  }
}

void Loop::Run() {
  while (!stopped_) RunOnce(Now() + 60 * vesk::kSecond);
}

}  // namespace net
