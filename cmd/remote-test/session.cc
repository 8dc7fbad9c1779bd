#include "cmd/remote-test/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "cmd/remote-test/report.h"
#include "vesk/pb.h"

namespace remotetest {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Flusher::Flush() {
  std::lock_guard lock(mu_);
  for (const vesk::Bytes& d : transport_.Tick()) {
    // A failed write loses this datagram; the transport's timers recover.
    (void)send(sock_, d.data(), d.size(), MSG_NOSIGNAL);
  }
}

Ticker::Ticker(std::chrono::nanoseconds period, std::function<void()> onTick,
               std::function<Clock::time_point()> nextDue)
    : period_(period), shared_(std::make_shared<Shared>()) {
  std::thread([shared = shared_, period, onTick = std::move(onTick),
               nextDue = std::move(nextDue)] {
    auto next = Clock::now() + period;  // the next tick of the grid
    std::unique_lock lock(shared->mu);
    for (;;) {
      // Sleep through the ticks before the next due time: wake on the first
      // tick of the grid at or after it.
      auto wakeAt = next;
      if (nextDue) {
        lock.unlock();
        const auto due = std::max(nextDue(), Clock::now());
        lock.lock();
        if (due > next) wakeAt = next + ((due - next + period - Clock::duration(1)) / period) * period;
      }
      shared->sleepingUntil = wakeAt;
      const bool woken =
          shared->cv.wait_until(lock, wakeAt, [&] { return shared->stopped || shared->woken; });
      shared->sleepingUntil = Clock::time_point::max();
      if (shared->stopped) return;
      if (woken) {
        shared->woken = false;  // the due time may have moved: look again
        continue;
      }
      lock.unlock();
      onTick();
      lock.lock();
      // Deadlines missed while onTick ran collapse into the one just after
      // `wakeAt`: at most one further call follows at once.
      next = wakeAt + period;
      const auto now = Clock::now();
      if (next < now) next += ((now - next) / period) * period;
    }
  }).detach();
}

void Ticker::Wake() {
  std::lock_guard lock(shared_->mu);
  shared_->woken = true;
  shared_->cv.notify_all();
}

void Ticker::WakeIfSooner(Clock::time_point due) {
  std::lock_guard lock(shared_->mu);
  if (shared_->sleepingUntil == Clock::time_point::max() ||
      due + period_ > shared_->sleepingUntil) {
    return;  // running, or no earlier tick to wake for
  }
  shared_->woken = true;
  shared_->cv.notify_all();
}

void Ticker::Stop() {
  std::lock_guard lock(shared_->mu);
  shared_->stopped = true;
  shared_->cv.notify_all();
}

void ReceiveLoop(vesk::Transport& transport, int sock, int outFd,
                 const std::function<void()>& onAuthentic) {
  constexpr std::size_t kBufSize = 65536;
  const auto buf = std::make_unique<std::uint8_t[]>(kBufSize);
  for (;;) {
    const ssize_t n = recv(sock, buf.get(), kBufSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the socket is closed or reports an error: stop quietly
    const std::uint64_t before = transport.AuthenticCount();
    const vesk::Bytes diff = transport.Recv({buf.get(), static_cast<std::size_t>(n)});
    if (onAuthentic && transport.AuthenticCount() != before) onAuthentic();
    if (diff.empty()) continue;
    const std::string report = FormatDiff(diff);
    if (!report.empty()) WriteAll(outFd, report);
  }
}

void RunScript(vesk::Transport& transport, int sock, int outFd, const ScriptTiming& timing) {
  auto flusher = std::make_shared<Flusher>(transport, sock);
  // The transport's clock is the monotonic clock that steady_clock reads.
  auto nextDue = [&transport] {
    return Ticker::Clock::time_point(std::chrono::nanoseconds(transport.NextDue()));
  };
  auto ticker = std::make_shared<Ticker>(timing.tick, [flusher] { flusher->Flush(); }, nextDue);
  // Every opened datagram may have made an acknowledgement owed, or lowered
  // the retransmission timeout: the ticker looks again (and sends on the
  // next tick of its grid, as it always has).
  std::thread(ReceiveLoop, std::ref(transport), sock, outFd,
              std::function<void()>([ticker, nextDue] { ticker->WakeIfSooner(nextDue()); }))
      .detach();

  WriteAll(outFd, "Sending initial keepalive...\n");
  transport.ForceNextSend();
  flusher->Flush();

  WriteAll(outFd, "Sending resize 80x24...\n");
  transport.SetPending(vesk::MarshalUserMessage({vesk::UserInstruction{{}, 80, 24, {}}}));
  flusher->Flush();

  WriteAll(outFd, "Waiting 5 seconds for initial output...\n");
  std::this_thread::sleep_for(timing.initialWait);

  WriteAll(outFd, "\nSending ls + Enter...\n");
  transport.SetPending(vesk::MarshalUserMessage({vesk::UserInstruction{{'l', 's', '\r'}, 0, 0, {}}}));
  flusher->Flush();
  std::this_thread::sleep_for(timing.finalWait);

  WriteAll(outFd, "\nDone.\n");
  ticker->Stop();
}

}  // namespace remotetest
