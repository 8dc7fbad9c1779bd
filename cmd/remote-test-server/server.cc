/*
 * Runs one or more encrypted UDP sessions on a single event loop, each with its own socket, random
 * key and, unless in echo mode, a shell on a pseudo-terminal. Server::Run routes signals through a
 * signalfd, sets up every session, prints all READY lines at once and runs the loop. In each
 * Session, client keys go through keys_ into the terminal and window sizes into sizes_. Terminal
 * output collects in output_, and trySend sends it as at most one unacknowledged state at a time.
 * SIGCHLD reaches the owning session through byPid_. A session that ends decrements live_, and the
 * loop stops when live_ reaches zero, after which the counts are printed.
 */
#include "cmd/remote-test-server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "cmd/remote-test-server/byte_queue.h"
#include "net/loop.h"
#include "net/session.h"
#include "vesk/base64.h"
#include "vesk/ocb.h"
#include "vesk/pb.h"
#include "vesk/transport.h"

namespace remotetestserver {

// Printed on standard output for --help, and on standard error after a usage error.
const char kUsage[] =
    "Usage: remote-test-server [--listen ADDR] [--port N] [--sessions N] [--echo]\n"
    "                          [--idle-timeout SECONDS]\n"
    "\n"
    "A local server for remote-test. For each session it makes a fresh random key,\n"
    "binds a UDP port of its own and prints one line on standard output:\n"
    "\n"
    "  READY <port> <base64key>\n"
    "\n"
    "so that `remote-test 127.0.0.1 <port> <base64key>` can reach it. The key is\n"
    "printed on that line only, and nowhere else. All sessions run on one thread.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR         address to bind (default 127.0.0.1; another address only\n"
    "                        when given here)\n"
    "  --port N              UDP port of the first session (default 0: the system\n"
    "                        picks each one); further sessions take the ports after it\n"
    "  --sessions N          sessions to hold, each with its own port, key and shell\n"
    "                        (default 1)\n"
    "  --echo                no shell: answer each keystroke message at once with a\n"
    "                        host message echoing the keys, and each size with a resize\n"
    "  --idle-timeout SECS   end a session after this many seconds without an\n"
    "                        authenticated datagram from its client (default 60)\n"
    "  --help                show this text\n"
    "\n"
    "Without --echo each session runs $SHELL (else /bin/sh) in a pseudo-terminal in\n"
    "the current directory, types the client's keys into it, applies the client's\n"
    "window size (each axis clamped to 1..65535, and the size applied reported back)\n"
    "and sends the terminal's output as soon as it is read. Output waiting for the\n"
    "client is capped at 1 MiB per session: above it the shell is not read (and so\n"
    "blocks) until the client has taken some. Each state of output is sent again\n"
    "until the client acknowledges it, so a lossy link loses nothing. Keys that do\n"
    "not fit into the terminal wait (up to 1 MiB) until it can take them.\n"
    "\n"
    "A session ends when its shell exits (after its last output is delivered, or\n"
    "5 s), or after the idle timeout. The server exits when every session has\n"
    "ended, or on SIGINT or SIGTERM, and then prints its counts on standard error.\n"
    "Datagrams that fail to authenticate have no effect and are never answered.\n"
    "\n"
    "Exit status: 0 when the sessions ended or on a signal, 1 if setting up failed,\n"
    "2 for bad usage.\n";

// Returns how many leading bytes of b end on a whole UTF-8 character, looking at most four bytes
// back for a lead byte. Example: if b ends in E2 82, then back=1 is a continuation byte, and at
// back=2 the lead E2 needs 3 bytes, which is more than 2. So n-2 is returned, holding those two
// bytes back.
std::size_t WholeCharacters(vesk::ByteView b) {
  const std::size_t n = b.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const std::uint8_t c = b[n - back];
    if (c < 0x80) return n;              // ASCII: nothing pending
    if ((c & 0xc0) == 0x80) continue;    // a continuation byte: look further back
    const std::size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return back >= need ? n : n - back;  // the sequence is whole, or cut before it
  }
  return n;  // no lead byte near the end: not UTF-8 to keep whole
}

// Brings any requested axis, including zero or negative values, into the range of a winsize field.
// For example, 0 becomes 1 and 70000 becomes 65535.
std::uint16_t ClampAxis(std::int64_t v) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 1, 65535));
}

namespace {

using vesk::Bytes;
using vesk::ByteView;
using vesk::Duration;
using vesk::TimePoint;

// Unsent output kept per session; above it the shell is not read.
constexpr std::size_t kOutputCap = std::size_t{1} << 20;
// Keys waiting for the terminal; past it a client's keys are dropped.
constexpr std::size_t kKeyCap = std::size_t{1} << 20;
// Output carried by one state. One state is in flight at a time, so a state
// is large enough to keep a loopback link busy.
constexpr std::size_t kStateOutput = std::size_t{128} << 10;
// How long an incomplete UTF-8 sequence at the end of the output waits for
// the rest before it is sent as it is.
constexpr Duration kUtf8Wait = 5 * vesk::kMillisecond;
// How long a session whose shell has exited waits for its last output to
// be acknowledged.
constexpr Duration kExitGrace = 5 * vesk::kSecond;
// Size of the stack buffer that readPty fills on each read call.
constexpr std::size_t kPtyRead = std::size_t{64} * 1024;

// Totals summed over every session by AddStats, for the line Run prints after the loop stops.
struct Stats {
  long in = 0, authenticated = 0, out = 0, keyBytes = 0, keysDropped = 0, sizes = 0;
};

class Server;

// One client connection: its UDP session and key, and its own terminal, or output_ alone when
// --echo is set. Keys flow from the client through keys_ into the terminal. Output flows from the
// terminal through output_ into host messages.
class Session final : public net::SessionHandler {
 public:
  Session(Server& server, int index) : server_(server), index_(index) {}
  ~Session() override;

  vesk::Error Start(int sock, ByteView key);
  bool StartShell();
  void End(const char* why);
  bool ended() const { return ended_; }
  pid_t child() const { return child_; }
  int index() const { return index_; }
  // Called by the server after it reaps this session's shell.
  void OnShellExit();
  void AddStats(Stats& s) const;

  // Receives each authenticated user-message diff from the UDP session.
  void OnDiff(net::UdpSession& s, ByteView diff) override;
  void OnBatch(net::UdpSession& s) override;

 private:
  void applyUserMessage(ByteView diff);
  void onPty(std::uint32_t events);
  void readPty();
  void writeKeys();
  void updatePtyWatch();
  void trySend(bool forceTail);
  void checkIdle();
  void checkExit();
  void closePty();
  net::Loop& loop();

  Server& server_;
  const int index_;
  std::unique_ptr<vesk::OCB> ocb_;
  // Released to a deferred delete in End and null afterwards, which AddStats, checkExit and
  // trySend test for.
  std::unique_ptr<net::UdpSession> udp_;
  int ptyFd_ = -1;
  // Null once the terminal reached EOF or EIO or was closed; trySend then treats further output as
  // impossible.
  net::Loop::Watch* ptyWatch_ = nullptr;
  pid_t child_ = -1;
  bool shellExited_ = false;
  // Start of the kExitGrace period that checkExit and checkIdle measure against.
  TimePoint exitedAt_ = 0;
  bool ended_ = false;

  // In echo mode this holds the echoed keys instead of terminal output.
  ByteQueue output_;
  ByteQueue keys_;
  // Sizes applied since the last send, reported back in the next host message.
  std::vector<vesk::HostInstruction> sizes_;
  // Scratch buffer reused by trySend so that each Peek does not allocate.
  Bytes chunk_;
  // Fires trySend(true) to flush an incomplete UTF-8 tail after kUtf8Wait.
  net::Loop::TimerId tailTimer_ = 0;
  net::Loop::TimerId idleTimer_ = 0;
  // Set once Start has created both timers; the destructor frees them only in that case.
  bool timers_ = false;

  long keyBytes_ = 0, keysDropped_ = 0, sizesApplied_ = 0;
  net::UdpSession::Counters udpCounts_;  // kept when the session ends
};

// Owns every session and the signal descriptor. live_ counts sessions that have not yet ended.
class Server {
 public:
  Server(const Options& opts, net::Loop& loop) : opts_(opts), loop_(loop) {}
  int Run();

  const Options& opts() const { return opts_; }
  net::Loop& loop() { return loop_; }
  net::ThreadContext& ctx() { return ctx_; }
  void SessionEnded(const Session& s, const char* why);
  void Say(int index, const std::string& text);

 private:
  void onSignal();

  const Options& opts_;
  net::Loop& loop_;
  net::ThreadContext ctx_;
  std::vector<std::unique_ptr<Session>> sessions_;
  // Maps a shell's pid to its session so that reaping in onSignal reaches the right one;
  // SessionEnded removes the entry.
  std::map<pid_t, Session*> byPid_;
  int live_ = 0;
  int sigfd_ = -1;
  int status_ = 0;
};

net::Loop& Session::loop() { return server_.loop(); }

// Runs when Run clears sessions_ after the loop. A shell that is still running is hung up, as in
// End.
Session::~Session() {
  if (timers_) {
    loop().FreeTimer(tailTimer_);
    loop().FreeTimer(idleTimer_);
  }
  closePty();
  if (child_ > 0 && !shellExited_) kill(child_, SIGHUP);
}

void Session::closePty() {
  // The watch is removed before the descriptor is closed, so the loop never refers to a closed
  // descriptor.
  if (ptyWatch_ != nullptr) loop().Remove(ptyWatch_);
  ptyWatch_ = nullptr;
  // Closing the terminal hangs it up: whatever still holds it gets SIGHUP.
  if (ptyFd_ >= 0) close(ptyFd_);
  ptyFd_ = -1;
}

// Takes ownership of sock and closes it if the key is rejected. The idle timer is armed from
// lastAuthentic, so a client that never sends anything still ends the session after idleSeconds.
vesk::Error Session::Start(int sock, ByteView key) {
  auto ocb = vesk::NewOCB(key);
  if (!ocb.ok()) {
    close(sock);
    return ocb.error();
  }
  ocb_ = std::move(ocb).value();
  auto udp = net::UdpSession::New(loop(), sock, *ocb_, /*isServer=*/true, server_.ctx(), *this);
  if (!udp.ok()) return udp.error();
  udp_ = std::move(udp).value();
  udp_->transport().SetResendUnacked(true);
  tailTimer_ = loop().NewTimer([this] { trySend(/*forceTail=*/true); });
  idleTimer_ = loop().NewTimer([this] { checkIdle(); });
  timers_ = true;
  loop().Arm(idleTimer_, udp_->lastAuthentic() +
                             static_cast<Duration>(server_.opts().idleSeconds) * vesk::kSecond);
  return {};
}

// Forks $SHELL on a new pseudo-terminal that starts at 24x80 until the client sends a size. The
// parent keeps the master side, set to close-on-exec so that later shells do not inherit it, and
// to nonblocking so that reads and writes never stall the loop.
bool Session::StartShell() {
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
    // Run blocked SIGINT, SIGTERM and SIGCHLD for the signalfd, and the mask survives exec, so it
    // must be cleared here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)signal(SIGPIPE, SIG_DFL);
    if (std::getenv("TERM") == nullptr) setenv("TERM", "xterm", 1);
    execl(shell, shell, static_cast<char*>(nullptr));
    // _Exit skips the exit handlers and stdio buffers copied from the server; status 127 marks a
    // shell that could not be executed.
    std::_Exit(127);
  }
  fcntl(ptyFd_, F_SETFD, FD_CLOEXEC);
  fcntl(ptyFd_, F_SETFL, fcntl(ptyFd_, F_GETFL) | O_NONBLOCK);
  auto w = loop().Add(ptyFd_, EPOLLIN, [this](std::uint32_t ev) { onPty(ev); });
  if (!w.ok()) return false;
  ptyWatch_ = w.value();
  return true;
}

// Does nothing after the first call. It releases the terminal and the shell, drops queued data and
// tells the server, which may stop the loop.
void Session::End(const char* why) {
  if (ended_) return;
  ended_ = true;
  closePty();
  if (child_ > 0 && !shellExited_) kill(child_, SIGHUP);
  loop().Disarm(tailTimer_);
  loop().Disarm(idleTimer_);
  output_.Clear();
  keys_.Clear();
  server_.SessionEnded(*this, why);
  // The counters are copied before udp_ is released, because AddStats needs them afterwards.
  udpCounts_ = udp_->counters();
  // End may run inside one of the session's own callbacks: it is destroyed
  // (and its socket closed) once they have returned.
  loop().Defer([udp = udp_.release()] { delete udp; });
}

// Reads the live counters while udp_ exists, and otherwise the copy that End kept.
void Session::AddStats(Stats& s) const {
  const net::UdpSession::Counters& c = udp_ != nullptr ? udp_->counters() : udpCounts_;
  s.in += static_cast<long>(c.datagramsIn);
  s.authenticated += static_cast<long>(c.authenticated);
  s.out += static_cast<long>(c.datagramsOut);
  s.keyBytes += keyBytes_;
  s.keysDropped += keysDropped_;
  s.sizes += sizesApplied_;
}

void Session::OnDiff(net::UdpSession& /*s*/, ByteView diff) { applyUserMessage(diff); }

// A message that fails to parse is reported and ignored as a whole. Keys beyond the cap are
// dropped and counted: with 1 MiB minus 10 bytes queued, a 25-byte run keeps 10 bytes and drops
// 15. Echoed keys count as applied at once; other keys count only once written to the terminal.
void Session::applyUserMessage(ByteView diff) {
  const vesk::UserMessage m = vesk::UnmarshalUserMessage(diff);
  if (m.err) {
    server_.Say(index_, "bad user message: " + std::string(m.err.text()));
    return;
  }
  for (const vesk::UserInstruction& u : m.instrs) {
    if (!u.Keys.empty()) {
      ByteQueue& q = server_.opts().echo ? output_ : keys_;
      const std::size_t cap = server_.opts().echo ? kOutputCap : kKeyCap;
      const std::size_t room = cap > q.size() ? cap - q.size() : 0;
      const std::size_t take = std::min(room, u.Keys.size());
      q.Append(ByteView(u.Keys).first(take));
      keysDropped_ += static_cast<long>(u.Keys.size() - take);
      if (server_.opts().echo) keyBytes_ += static_cast<long>(take);
    }
    // A size with either axis set is clamped, applied to the terminal if one is open, and queued
    // to be reported back.
    if (u.Width > 0 || u.Height > 0) {
      vesk::HostInstruction size;
      size.Width = ClampAxis(u.Width);
      size.Height = ClampAxis(u.Height);
      if (ptyFd_ >= 0) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(size.Width);
        ws.ws_row = static_cast<unsigned short>(size.Height);
        ioctl(ptyFd_, TIOCSWINSZ, &ws);
      }
      ++sizesApplied_;
      sizes_.push_back(std::move(size));
    }
  }
  // Writes at once; anything the terminal cannot take waits for EPOLLOUT.
  if (!keys_.empty()) writeKeys();
}

// Writes contiguous runs from the front of keys_ until the terminal would block, then updates the
// watch so that EPOLLOUT is requested only while keys remain.
void Session::writeKeys() {
  while (ptyFd_ >= 0 && !keys_.empty()) {
    const ByteView front = keys_.Front();
    const ssize_t w = write(ptyFd_, front.data(), front.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // full: wait until the terminal is writable
    keys_.Pop(static_cast<std::size_t>(w));
    keyBytes_ += w;
  }
  updatePtyWatch();
}

// Recomputes the epoll interest from the two queues. Reading pauses while output_ is at its cap,
// which makes the shell block, and writing is watched only while keys are waiting.
void Session::updatePtyWatch() {
  if (ptyWatch_ == nullptr) return;
  std::uint32_t ev = 0;
  if (output_.size() < kOutputCap) ev |= EPOLLIN;  // else the shell waits
  if (!keys_.empty()) ev |= EPOLLOUT;
  loop().Modify(ptyWatch_, ev);
}

// Keys are written before output is read. A send attempt and an exit check follow each terminal
// event.
void Session::onPty(std::uint32_t events) {
  if ((events & EPOLLOUT) != 0) writeKeys();
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readPty();
  trySend(false);
  checkExit();
}

// Reads until EAGAIN or the cap. Each read asks only for the room left, so output_ never grows
// past kOutputCap; with 1 MiB minus 100 bytes queued, want is 100.
void Session::readPty() {
  std::uint8_t buf[kPtyRead];
  while (ptyFd_ >= 0 && output_.size() < kOutputCap) {
    const std::size_t want = std::min(sizeof buf, kOutputCap - output_.size());
    const ssize_t n = read(ptyFd_, buf, want);
    if (n > 0) {
      output_.Append({buf, static_cast<std::size_t>(n)});
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // EOF or EIO: nothing holds the terminal any more.
    loop().Remove(ptyWatch_);
    ptyWatch_ = nullptr;
    break;
  }
  // Resumes or pauses reading, and keeps EPOLLOUT as the key queue requires.
  updatePtyWatch();
}

void Session::OnBatch(net::UdpSession& /*s*/) { trySend(false); }

// Sends at most one new state while none is unacknowledged, and nothing before the client's
// address is known. A state carries up to kStateOutput bytes of output plus every pending size.
// Unless the send is forced or no more output can come, the output is trimmed to whole characters.
// Example: if the output is only the first two bytes of a three-byte character, take is 0 and the
// tail timer is armed; after 5 ms, trySend(true) sends them as they are.
void Session::trySend(bool forceTail) {
  if (ended_ || udp_ == nullptr || !udp_->HasPeer()) return;
  vesk::Transport& t = udp_->transport();
  if (t.DataInFlight()) {
    checkExit();
    return;  // the next state waits for the client's acknowledgement
  }
  std::vector<vesk::HostInstruction> instrs;
  if (!output_.empty()) {
    output_.Peek(kStateOutput, chunk_);
    std::size_t take = chunk_.size();
    // After EOF or the shell's exit, a partial character can never be completed, so it is sent as
    // it is.
    const bool moreMayCome = ptyWatch_ != nullptr && !shellExited_;
    if (!forceTail && moreMayCome) take = WholeCharacters(chunk_);
    if (take == 0) {
      // Only part of a character so far: give the rest a moment.
      if (!loop().Armed(tailTimer_)) loop().Arm(tailTimer_, loop().Now() + kUtf8Wait);
    } else {
      vesk::HostInstruction out;
      out.Hoststring.assign(chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(take));
      output_.Pop(take);
      instrs.push_back(std::move(out));
      // A send that goes through cancels any pending tail flush.
      loop().Disarm(tailTimer_);
    }
  }
  // Sizes ride along even when there is no output to send.
  for (auto& s : sizes_) instrs.push_back(std::move(s));
  sizes_.clear();
  if (!instrs.empty()) {
    udp_->Send(vesk::MarshalHostMessage(instrs));
    updatePtyWatch();  // room again: read the shell if it was held
  }
  // Lets a session whose shell has exited end as soon as nothing remains to deliver.
  checkExit();
}

void Session::OnShellExit() {
  shellExited_ = true;
  exitedAt_ = loop().Now();
  // Take what the shell wrote before it went, then let go of the terminal.
  if (ptyFd_ >= 0) readPty();
  closePty();
  // With the terminal gone, queued keys can no longer be written anywhere.
  keys_.Clear();
  // Forced, so that a trailing partial character is not held back for input that cannot come.
  trySend(true);
  // Re-checked by the idle timer at the end of the grace period.
  loop().Arm(idleTimer_, exitedAt_ + kExitGrace);
  checkExit();
}

// After the shell has exited, ends the session in any of three cases: output and sizes are sent
// with nothing in flight, there is no peer to deliver to, or the grace period has run out.
void Session::checkExit() {
  if (!shellExited_ || ended_) return;
  const bool delivered = output_.empty() && sizes_.empty() &&
                         (udp_ == nullptr || !udp_->transport().DataInFlight());
  const bool noClient = udp_ == nullptr || !udp_->HasPeer();
  if (delivered || noClient || loop().Now() - exitedAt_ >= kExitGrace) End("shell exited");
}

// Runs from idleTimer_ and re-arms it for the earlier of the idle deadline and the end of the exit
// grace period. Example: with idleSeconds 60, the last authenticated datagram at t=100 s and now
// t=130 s, 30 is less than 60, so the timer is re-armed for t=160 s.
void Session::checkIdle() {
  if (ended_) return;
  if (shellExited_) {
    checkExit();
    if (ended_) return;
  }
  const Duration limit = static_cast<Duration>(server_.opts().idleSeconds) * vesk::kSecond;
  const TimePoint last = udp_->lastAuthentic();
  if (loop().Now() - last >= limit) {
    // The temporary string lives until End returns, and End uses why only until then.
    End(("no datagram for " + std::to_string(server_.opts().idleSeconds) + " s").c_str());
    return;
  }
  TimePoint next = last + limit;
  if (shellExited_) next = std::min(next, exitedAt_ + kExitGrace);
  loop().Arm(idleTimer_, next);
}

// With a single session, messages leave out the session index.
void Server::Say(int index, const std::string& text) {
  if (opts_.sessions == 1) {
    (void)std::fprintf(stderr, "remote-test-server: %s\n", text.c_str());
  } else {
    (void)std::fprintf(stderr, "remote-test-server: session %d: %s\n", index, text.c_str());
  }
}

void Server::SessionEnded(const Session& s, const char* why) {
  // The single session keeps the wording tests and scripts know.
  const std::string text = std::string(why) + (opts_.sessions == 1 ? ", exiting" : ", ended");
  Say(s.index(), text);
  // Removing the pid keeps a later SIGCHLD for this shell from reaching an ended session.
  if (s.child() > 0) byPid_.erase(s.child());
  // The last session to end stops the loop so that Run can print the counts.
  if (--live_ == 0) loop_.Stop();
}

// Drains every queued signal. For SIGCHLD it reaps every exited child, since several exits can
// arrive as one signal; a child not in byPid_ is reaped and ignored. SIGINT or SIGTERM stops the
// loop.
void Server::onSignal() {
  signalfd_siginfo si;
  while (read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    if (si.ssi_signo == SIGCHLD) {
      for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        const auto it = byPid_.find(pid);
        if (it != byPid_.end()) it->second->OnShellExit();
      }
      continue;
    }
    (void)std::fprintf(stderr, "remote-test-server: signal %u, exiting\n", si.ssi_signo);
    loop_.Stop();
  }
}

// Binds a datagram socket to a numeric address and port, with no name lookups, and port 0 lets the
// system choose. On failure it returns -1 with err set, after freeing the address list and closing
// any socket it made.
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
  if (fd < 0) {
    err = std::string("socket: ") + std::strerror(errno) +
          (errno == EMFILE ? " (raise the open-file limit, ulimit -n)" : "");
    freeaddrinfo(res);
    return -1;
  }
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    err = "bind " + listen + " port " + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  return fd;
}

// Reads back the port actually bound, which matters when the system chose it, for both IPv4 and
// IPv6.
int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int Server::Run() {
  // Signals arrive as readable events in the loop; SIGCHLD says a shell
  // has exited.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGCHLD);
  // Blocking these signals keeps their default actions from running, so that they arrive only
  // through the signalfd.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  sigfd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  (void)signal(SIGPIPE, SIG_IGN);
  if (sigfd_ < 0 || !loop_.Add(sigfd_, EPOLLIN, [this](std::uint32_t) { onSignal(); }).ok()) {
    (void)std::fputs("remote-test-server: cannot watch signals\n", stderr);
    return 1;
  }
  net::RaiseOpenFileLimit();

  std::string ready;
  for (int i = 0; i < opts_.sessions; ++i) {
    std::string err;
    // Ports run consecutively from --port: with --port 6000 and --sessions 3, the sessions use
    // 6000, 6001 and 6002.
    const int port = opts_.port == 0 ? 0 : opts_.port + i;
    const int sock = bindUdp(opts_.listen, port, err);
    if (sock < 0) {
      (void)std::fprintf(stderr, "remote-test-server: session %d: %s\n", i, err.c_str());
      return 1;
    }
    const int bound = boundPort(sock);
    Bytes key(vesk::kOcbKeySize);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      (void)std::fputs("remote-test-server: no randomness for a key\n", stderr);
      close(sock);
      return 1;
    }
    auto s = std::make_unique<Session>(*this, i);
    // The key is wiped from memory once Start and the base64 encoding have used it, whether or not
    // Start succeeded.
    const vesk::Error err2 = s->Start(sock, key);
    std::string keyText = vesk::EncodeBase64(key);
    OPENSSL_cleanse(key.data(), key.size());
    if (err2) {
      (void)std::fprintf(stderr, "remote-test-server: session %d: %.*s\n", i,
                         static_cast<int>(err2.text().size()), err2.text().data());
      return 1;
    }
    if (!opts_.echo) {
      if (!s->StartShell()) return 1;
      // Registers the pid so that onSignal can pass this shell's exit to its session.
      byPid_[s->child()] = s.get();
    }
    ready += "READY " + std::to_string(bound) + " " + keyText + "\n";
    // The encoded key now exists only inside ready.
    OPENSSL_cleanse(keyText.data(), keyText.size());
    sessions_.push_back(std::move(s));
    ++live_;
  }
  // Every session is listening before the first line is printed.
  (void)std::fwrite(ready.data(), 1, ready.size(), stdout);
  (void)std::fflush(stdout);
  // Wipes the keys from memory once they have been written to standard output.
  OPENSSL_cleanse(ready.data(), ready.size());

  // Returns when the last session ends, or on SIGINT or SIGTERM.
  loop_.Run();

  // One line of counts, so tests (and people) can see what had an effect.
  Stats st;
  for (const auto& s : sessions_) s->AddStats(st);
  (void)std::fprintf(stderr,
                     "remote-test-server: datagrams in=%ld authenticated=%ld out=%ld; "
                     "applied keys=%ld bytes sizes=%ld; dropped keys=%ld bytes\n",
                     st.in, st.authenticated, st.out, st.keyBytes, st.sizes, st.keysDropped);
  // Destroys the sessions, hanging up any shells still running, while the loop they use still
  // exists.
  sessions_.clear();
  return status_;
}

}  // namespace

// Fills opts from argv and returns the first error, or an empty string. Each flag that takes a
// value consumes the next argument. --help sets help and parsing continues, so main checks help
// before the error.
std::string ParseOptions(int argc, char** argv, Options& opts, bool& help) {
  // Accepts only a whole base-10 integer in the range lo..hi, so "", "12x" and values out of range
  // are rejected.
  auto parseInt = [](const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
  };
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
    } else if (a == "--sessions") {
      const char* v = value();
      if (v == nullptr || !parseInt(v, 1, 100000, opts.sessions)) {
        return "--sessions needs 1 to 100000";
      }
    } else if (a == "--idle-timeout") {
      const char* v = value();
      if (v == nullptr || !parseInt(v, 1, 86400, opts.idleSeconds)) {
        return "--idle-timeout needs 1 to 86400 seconds";
      }
    } else {
      return "unknown argument " + a;
    }
  }
  // For example, --port 65530 with --sessions 10 would need ports up to 65539.
  if (opts.port != 0 && opts.port + opts.sessions - 1 > 65535) {
    return "--port plus --sessions runs past port 65535";
  }
  return {};
}

// Creates the event loop and runs a Server on it, returning 1 if the loop cannot be created.
int Run(const Options& opts) {
  auto loop = net::Loop::New();
  if (!loop.ok()) {
    (void)std::fprintf(stderr, "remote-test-server: %.*s\n",
                       static_cast<int>(loop.error().text().size()), loop.error().text().data());
    return 1;
  }
  Server server(opts, *loop.value());
  return server.Run();
}

}  // namespace remotetestserver
