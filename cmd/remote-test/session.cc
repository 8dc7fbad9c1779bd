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

Ticker::Ticker(std::chrono::nanoseconds period, std::function<void()> onTick)
    : shared_(std::make_shared<Shared>()) {
  std::thread([shared = shared_, period, onTick = std::move(onTick)] {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period;
    std::unique_lock lock(shared->mu);
    for (;;) {
      if (shared->cv.wait_until(lock, next, [&] { return shared->stopped; })) return;
      lock.unlock();
      onTick();
      lock.lock();
      // Deadlines missed while onTick ran collapse into the one just after
      // `next`: at most one further call follows at once.
      next += period;
      const auto now = Clock::now();
      if (next < now) next += ((now - next) / period) * period;
    }
  }).detach();
}

void Ticker::Stop() {
  std::lock_guard lock(shared_->mu);
  shared_->stopped = true;
  shared_->cv.notify_all();
}

void ReceiveLoop(vesk::Transport& transport, int sock, int outFd) {
  constexpr std::size_t kBufSize = 65536;
  const auto buf = std::make_unique<std::uint8_t[]>(kBufSize);
  for (;;) {
    const ssize_t n = recv(sock, buf.get(), kBufSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the socket is closed or reports an error: stop quietly
    const vesk::Bytes diff = transport.Recv({buf.get(), static_cast<std::size_t>(n)});
    if (diff.empty()) continue;
    const std::string report = FormatDiff(diff);
    if (!report.empty()) WriteAll(outFd, report);
  }
}

void RunScript(vesk::Transport& transport, int sock, int outFd, const ScriptTiming& timing) {
  auto flusher = std::make_shared<Flusher>(transport, sock);
  std::thread(ReceiveLoop, std::ref(transport), sock, outFd).detach();
  Ticker ticker(timing.tick, [flusher] { flusher->Flush(); });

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
  ticker.Stop();
}

}  // namespace remotetest
