#include "cmd/remote-test-server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk/base64.h"
#include "vesk/ocb.h"
#include "vesk/pb.h"
#include "vesk/transport.h"

namespace remotetestserver {

const char kUsage[] =
    "Usage: remote-test-server [--listen ADDR] [--port N] [--echo] [--idle-timeout SECONDS]\n"
    "\n"
    "A local server for remote-test. It makes a fresh random session key, binds a UDP\n"
    "port and prints one line on standard output:\n"
    "\n"
    "  READY <port> <base64key>\n"
    "\n"
    "so that `remote-test 127.0.0.1 <port> <base64key>` can reach it. The key is\n"
    "printed on that line only, and nowhere else.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR         address to bind (default 127.0.0.1; another address only\n"
    "                        when given here)\n"
    "  --port N              UDP port to bind (default 0: the system picks one)\n"
    "  --echo                no shell: answer each keystroke message with a host\n"
    "                        message echoing the keys, and each size with a resize\n"
    "  --idle-timeout SECS   exit after this many seconds without an authenticated\n"
    "                        datagram from the client (default 60)\n"
    "  --help                show this text\n"
    "\n"
    "Without --echo it runs $SHELL (else /bin/sh) in a pseudo-terminal in the current\n"
    "directory, types the client's keys into it, applies the client's window size and\n"
    "sends the terminal's output back. It exits when the shell ends, on SIGINT or\n"
    "SIGTERM, or after the idle timeout. Datagrams that fail to authenticate have no\n"
    "effect and are never answered.\n";

namespace {

using vesk::Bytes;
using vesk::ByteView;

constexpr auto kTick = std::chrono::milliseconds(20);
// Output taken into one host message at most; the rest waits for the next tick.
constexpr std::size_t kMaxOutputPerTick = std::size_t{64} * 1024;

bool parseInt(const char* s, int lo, int hi, int& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

int bindUdp(const std::string& listen, int port, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(listen.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    err = "bad listen address " + listen + ": " + gai_strerror(rc);
    return -1;
  }
  const int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    err = "bind " + listen + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

class Server {
 public:
  Server(const Options& opts, int sock, const vesk::OCB& ocb)
      : opts_(opts), sock_(sock), transport_(vesk::NewTransport(ocb, /*isServer=*/true)) {}

  ~Server() {
    if (child_ > 0) kill(child_, SIGHUP);
  }
  int Run(int sigfd) {
    const int status = loop(sigfd);
    // One line of counts, so tests (and people) can see what had an effect.
    (void)std::fprintf(stderr,
                 "remote-test-server: datagrams in=%ld authenticated=%ld out=%ld; "
                 "applied keys=%ld bytes sizes=%ld\n",
                 stats_.in, stats_.authenticated, stats_.out, stats_.keyBytes, stats_.sizes);
    return status;
  }
  bool StartShell();

 private:
  int loop(int sigfd);
  void onDatagram();
  void applyUserMessage(ByteView diff);
  void onPtyReadable();
  void flush();

  const Options& opts_;
  int sock_;
  std::unique_ptr<vesk::Transport> transport_;
  int ptyFd_ = -1;
  pid_t child_ = -1;
  bool shellDone_ = false;

  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  vesk::TimePoint lastHeard_ = 0;

  // What the next host message will carry: terminal output gathered since
  // the last send, and the sizes applied since then.
  Bytes output_;
  std::vector<vesk::HostInstruction> sizes_;

  struct {
    long in = 0, authenticated = 0, out = 0, keyBytes = 0, sizes = 0;
  } stats_;
};

bool Server::StartShell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0') shell = "/bin/sh";
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  child_ = forkpty(&ptyFd_, nullptr, nullptr, &ws);
  if (child_ < 0) {
    (void)std::fprintf(stderr, "remote-test-server: forkpty: %s\n", std::strerror(errno));
    return false;
  }
  if (child_ == 0) {
    // The shell starts with default signal handling, not the server's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)signal(SIGPIPE, SIG_DFL);
    if (std::getenv("TERM") == nullptr) setenv("TERM", "xterm", 1);
    execl(shell, shell, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  fcntl(ptyFd_, F_SETFD, FD_CLOEXEC);
  fcntl(ptyFd_, F_SETFL, fcntl(ptyFd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void Server::onDatagram() {
  std::uint8_t buf[65536];
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  const ssize_t n =
      recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) return;
  ++stats_.in;
  const vesk::TimePoint before = transport_->LastRecv();
  const Bytes diff = transport_->Recv({buf, static_cast<std::size_t>(n)});
  const vesk::TimePoint after = transport_->LastRecv();
  if (after == before) return;  // did not authenticate: no effect at all
  ++stats_.authenticated;
  // Answers go to wherever the latest authentic datagram came from.
  peer_ = from;
  peerLen_ = fromLen;
  lastHeard_ = after;
  if (!diff.empty()) applyUserMessage(diff);
}

void Server::applyUserMessage(ByteView diff) {
  const vesk::UserMessage m = vesk::UnmarshalUserMessage(diff);
  if (m.err) {
    (void)std::fprintf(stderr, "remote-test-server: bad user message: %.*s\n",
                 static_cast<int>(m.err.text().size()), m.err.text().data());
    return;
  }
  for (const vesk::UserInstruction& u : m.instrs) {
    if (!u.Keys.empty()) {
      stats_.keyBytes += static_cast<long>(u.Keys.size());
      if (opts_.echo) {
        output_.insert(output_.end(), u.Keys.begin(), u.Keys.end());
      } else if (ptyFd_ >= 0) {
        // The terminal is non-blocking; a few keys at a time always fit.
        ByteView keys = u.Keys;
        while (!keys.empty()) {
          const ssize_t w = write(ptyFd_, keys.data(), keys.size());
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          keys = keys.subspan(static_cast<std::size_t>(w));
        }
      }
    }
    if (u.Width > 0 || u.Height > 0) {
      ++stats_.sizes;
      if (!opts_.echo && ptyFd_ >= 0) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(std::max(0, u.Width));
        ws.ws_row = static_cast<unsigned short>(std::max(0, u.Height));
        ioctl(ptyFd_, TIOCSWINSZ, &ws);
      }
      vesk::HostInstruction size;
      size.Width = u.Width;
      size.Height = u.Height;
      sizes_.push_back(size);
    }
  }
}

void Server::onPtyReadable() {
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = read(ptyFd_, buf, sizeof buf);
    if (n > 0) {
      output_.insert(output_.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    shellDone_ = true;  // EOF or EIO: the shell has gone
    return;
  }
}

void Server::flush() {
  if (peerLen_ == 0) return;  // no authenticated client yet: nobody to talk to
  if (!output_.empty() || !sizes_.empty()) {
    std::vector<vesk::HostInstruction> instrs;
    if (!output_.empty()) {
      const std::size_t take = std::min(output_.size(), kMaxOutputPerTick);
      vesk::HostInstruction out;
      out.Hoststring.assign(output_.begin(), output_.begin() + take);
      output_.erase(output_.begin(), output_.begin() + take);
      instrs.push_back(std::move(out));
    }
    for (auto& s : sizes_) instrs.push_back(std::move(s));
    sizes_.clear();
    transport_->SetPending(vesk::MarshalHostMessage(instrs));
  }
  for (const Bytes& d : transport_->Tick()) {
    (void)sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&peer_),
                 peerLen_);
    ++stats_.out;
  }
}

int Server::loop(int sigfd) {
  using Clock = std::chrono::steady_clock;
  lastHeard_ = transport_->LastRecv();
  auto nextTick = Clock::now() + kTick;
  for (;;) {
    pollfd fds[3] = {{sock_, POLLIN, 0}, {sigfd, POLLIN, 0}, {ptyFd_, POLLIN, 0}};
    const nfds_t nfds = ptyFd_ >= 0 && !shellDone_ ? 3 : 2;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
    const int rc = poll(fds, nfds, static_cast<int>(std::max<long>(0, wait.count() + 1)));
    if (rc < 0 && errno != EINTR) return 1;
    if (rc > 0) {
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo si;
        (void)read(sigfd, &si, sizeof si);
        (void)std::fprintf(stderr, "remote-test-server: signal %u, exiting\n", si.ssi_signo);
        return 0;
      }
      if (fds[0].revents & POLLIN) onDatagram();
      if (nfds == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) onPtyReadable();
    }
    if (Clock::now() >= nextTick) {
      flush();
      nextTick += kTick;
      const auto now = Clock::now();
      if (nextTick < now) nextTick = now + kTick;  // missed ticks are dropped
      if (shellDone_ && output_.empty()) {
        (void)std::fputs("remote-test-server: shell exited\n", stderr);
        return 0;
      }
      const vesk::Duration idle = vesk::RealClock().Now() - lastHeard_;
      if (idle >= static_cast<vesk::Duration>(opts_.idleSeconds) * vesk::kSecond) {
        (void)std::fprintf(stderr, "remote-test-server: no datagram for %d s, exiting\n",
                     opts_.idleSeconds);
        return 0;
      }
    }
  }
}

}  // namespace

std::string ParseOptions(int argc, char** argv, Options& opts, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--echo") {
      opts.echo = true;
    } else if (a == "--listen") {
      const char* v = value();
      if (v == nullptr) return "--listen needs an address";
      opts.listen = v;
    } else if (a == "--port") {
      const char* v = value();
      if (v == nullptr || !parseInt(v, 0, 65535, opts.port)) return "--port needs 0 to 65535";
    } else if (a == "--idle-timeout") {
      const char* v = value();
      if (v == nullptr || !parseInt(v, 1, 86400, opts.idleSeconds)) {
        return "--idle-timeout needs 1 to 86400 seconds";
      }
    } else {
      return "unknown argument " + a;
    }
  }
  return {};
}

int Run(const Options& opts) {
  std::string err;
  const int sock = bindUdp(opts.listen, opts.port, err);
  if (sock < 0) {
    (void)std::fprintf(stderr, "remote-test-server: %s\n", err.c_str());
    return 1;
  }

  Bytes key(vesk::kOcbKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    (void)std::fputs("remote-test-server: no randomness for a key\n", stderr);
    return 1;
  }
  auto ocb = vesk::NewOCB(key);
  if (!ocb.ok()) {
    (void)std::fprintf(stderr, "remote-test-server: %.*s\n", static_cast<int>(ocb.error().text().size()),
                 ocb.error().text().data());
    return 1;
  }
  std::string keyText = vesk::EncodeBase64(key);
  OPENSSL_cleanse(key.data(), key.size());

  // Signals arrive as readable events in the poll loop.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
  (void)signal(SIGPIPE, SIG_IGN);

  Server server(opts, sock, *ocb.value());
  if (!opts.echo && !server.StartShell()) return 1;

  std::printf("READY %d %s\n", boundPort(sock), keyText.c_str());
  (void)std::fflush(stdout);
  OPENSSL_cleanse(keyText.data(), keyText.size());
  return server.Run(sigfd);
}

}  // namespace remotetestserver
