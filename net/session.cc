/*
 * Ties a transport to a non-blocking UDP socket on a Loop. Readiness leads to readBatch, which
 * reads datagrams with recvmmsg into the thread's shared buffers and passes each to receive, then
 * lets the handler queue output and calls Flush. Flush takes the datagrams the transport's Tick
 * has due, sends them with sendmmsg and re-arms the session timer at NextDue. With an Impairment
 * set, datagrams in either direction may be dropped, doubled, or copied into held_ and released by
 * a second timer.
 */
#include "net/session.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {

ThreadContext::ThreadContext()
    : recvBuffers(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kBufSize)) {}

UdpSession::UdpSession(Loop& loop, const vesk::OCB& ocb, bool isServer, ThreadContext& ctx,
                       SessionHandler& handler)
    : loop_(loop),
      ctx_(ctx),
      handler_(handler),
      isServer_(isServer),
      transport_(vesk::NewTransport(ocb, isServer, loop.clock(), &ctx.compression)),
      timer_(loop.NewTimer([this] { Flush(); })),
      heldTimer_(loop.NewTimer([this] { releaseHeld(); })) {}

vesk::Result<std::unique_ptr<UdpSession>> UdpSession::New(Loop& loop, int sock,
                                                          const vesk::OCB& ocb, bool isServer,
                                                          ThreadContext& ctx,
                                                          SessionHandler& handler) {
  std::unique_ptr<UdpSession> s(new UdpSession(loop, ocb, isServer, ctx, handler));
  s->sock_ = sock;
  // If watching fails, destroying s closes sock, since sock_ is already set, and Remove ignores
  // the null watch.
  if (vesk::Error err = s->watch()) return err;
  s->armTimer();
  return s;
}

vesk::Error UdpSession::watch() {
  const int flags = fcntl(sock_, F_GETFL);
  if (flags < 0 || fcntl(sock_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return SystemError("making the socket non-blocking");
  }
  auto w = loop_.Add(sock_, EPOLLIN, [this](std::uint32_t ev) { onEvents(ev); });
  if (!w.ok()) return w.error();
  watch_ = w.value();
  return {};
}

UdpSession::~UdpSession() {
  loop_.Remove(watch_);
  loop_.FreeTimer(timer_);
  loop_.FreeTimer(heldTimer_);
  if (sock_ >= 0) close(sock_);
}

void UdpSession::SetPeer(const sockaddr* addr, socklen_t len) {
  // An address longer than sockaddr_storage is ignored and the old peer kept.
  if (len > sizeof peer_) return;
  std::memcpy(&peer_, addr, len);
  peerLen_ = len;
  // A client's socket is connected, so that the system reports a closed
  // port (ECONNREFUSED) and drops datagrams from anyone else.
  if (!isServer_) (void)connect(sock_, addr, len);
}

vesk::Error UdpSession::ReplaceSocket(int sock) {
  // The watch goes first, so epoll drops the descriptor before it is closed.
  loop_.Remove(watch_);
  watch_ = nullptr;
  close(sock_);
  sock_ = sock;
  if (peerLen_ != 0 && !isServer_) {
    (void)connect(sock_, reinterpret_cast<const sockaddr*>(&peer_), peerLen_);
  }
  return watch();
}

void UdpSession::onEvents(std::uint32_t events) {
  if ((events & (EPOLLIN | EPOLLERR)) != 0) readBatch();
}

void UdpSession::readBatch() {
  constexpr std::size_t kBatch = ThreadContext::kBatch;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  // A few batches per wake-up, then back to the loop so that one busy
  // session cannot starve the others; the descriptor stays readable.
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {ctx_.recvBuffers.get() + i * ThreadContext::kBufSize, ThreadContext::kBufSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The buffers belong to the ThreadContext and are refilled each round, so a datagram kept past
    // this call must be copied, as held_ entries are.
    const int n = recvmmsg(sock_, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // Would-block and EINTR end reading quietly; any other error goes to the handler. Both stop
      // reading for this wake-up.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        handler_.OnSocketError(*this, errno);
      }
      break;
    }
    for (int i = 0; i < n; ++i) {
      const vesk::ByteView wire{static_cast<std::uint8_t*>(iov[i].iov_base), msgs[i].msg_len};
      if (impair_ == nullptr) {
        receive(wire, from[i], msgs[i].msg_hdr.msg_namelen);
        continue;
      }
      // Each copy the fate allows is delivered now or, if delayed, copied into held_ by release
      // time, with the held timer kept at the earliest one.
      const Impairment::Fate fate = impair_->Decide();
      for (std::size_t c = 0; c < static_cast<std::size_t>(fate.copies); ++c) {
        if (fate.delay[c] == 0) {
          receive(wire, from[i], msgs[i].msg_hdr.msg_namelen);
        } else {
          held_.emplace(loop_.Now() + fate.delay[c],
                        Held{true, vesk::Bytes(wire.begin(), wire.end()), from[i],
                             msgs[i].msg_hdr.msg_namelen});
          loop_.Arm(heldTimer_, held_.begin()->first);
        }
      }
    }
    // A short batch means the socket is drained; at most 4 * 16 = 64 datagrams are read per
    // wake-up.
    if (n < static_cast<int>(kBatch)) break;
  }
  handler_.OnBatch(*this);
  Flush();
}

void UdpSession::receive(vesk::ByteView wire, const sockaddr_storage& from, socklen_t fromLen) {
  ++counters_.datagramsIn;
  counters_.bytesIn += wire.size();
  const std::uint64_t before = transport_->AuthenticCount();
  const vesk::Bytes diff = transport_->Recv(wire);
  // The transport counts datagrams that open under the key, so a rise in that count during Recv
  // marks this one authentic.
  const bool authentic = transport_->AuthenticCount() != before;
  handler_.OnDatagram(*this, wire, authentic);
  if (!authentic) {
    ++counters_.unauthenticated;
    return;  // no effect at all, and no answer
  }
  ++counters_.authenticated;
  if (isServer_) {
    // Answers go to wherever the latest authentic datagram came from.
    std::memcpy(&peer_, &from, fromLen);
    peerLen_ = fromLen;
  }
  if (!diff.empty()) handler_.OnDiff(*this, diff);
}

void UdpSession::releaseHeld() {
  const TimePoint now = loop_.Now();
  std::vector<const vesk::Bytes*> out;
  std::vector<Held> due;
  // Due entries move out of held_ before any is handled; out points into due, which lives until
  // sendNow returns.
  while (!held_.empty() && held_.begin()->first <= now) {
    due.push_back(std::move(held_.begin()->second));
    held_.erase(held_.begin());
  }
  bool received = false;
  for (const Held& h : due) {
    if (h.incoming) {
      receive(h.wire, h.from, h.fromLen);
      received = true;
    } else {
      out.push_back(&h.wire);
    }
  }
  if (!out.empty()) sendNow(out);
  // Re-armed for the next entry still held.
  if (!held_.empty()) loop_.Arm(heldTimer_, held_.begin()->first);
  if (received) {
    handler_.OnBatch(*this);
    // As in readBatch, the handler and Flush follow only incoming datagrams.
    Flush();
  }
}

void UdpSession::Send(vesk::Bytes diff) {
  transport_->SetPending(std::move(diff));
  Flush();
}

void UdpSession::Flush() {
  if (peerLen_ == 0) {
    // Until SetPeer or an authentic datagram gives a peer, nothing is sent and the timer stays
    // quiet.
    loop_.Disarm(timer_);  // nobody to talk to until a client is heard
    return;
  }
  const std::vector<vesk::Bytes> datagrams = transport_->Tick();
  if (!datagrams.empty()) send(datagrams);
  armTimer();
}

void UdpSession::armTimer() { loop_.Arm(timer_, transport_->NextDue()); }

void UdpSession::send(const std::vector<vesk::Bytes>& datagrams) {
  // The handler sees each datagram before the impairment decides, so dropped ones are reported
  // too.
  for (const vesk::Bytes& d : datagrams) handler_.OnSent(*this, d);
  std::vector<const vesk::Bytes*> now;
  now.reserve(datagrams.size());
  for (const vesk::Bytes& d : datagrams) {
    if (impair_ == nullptr) {
      now.push_back(&d);
      continue;
    }
    const Impairment::Fate fate = impair_->Decide();
    for (std::size_t c = 0; c < static_cast<std::size_t>(fate.copies); ++c) {
      if (fate.delay[c] == 0) {
        now.push_back(&d);
      } else {
        held_.emplace(loop_.Now() + fate.delay[c], Held{false, d, {}, 0});
        loop_.Arm(heldTimer_, held_.begin()->first);
      }
    }
  }
  if (!now.empty()) sendNow(now);
}

void UdpSession::sendNow(const std::vector<const vesk::Bytes*>& datagrams) {
  constexpr std::size_t kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  // A client's socket was connected in SetPeer, so its messages carry no address; a server names
  // peer_ each time.
  const bool connected = !isServer_;
  for (std::size_t at = 0; at < datagrams.size(); at += kBatch) {
    const std::size_t n = std::min(kBatch, datagrams.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      const vesk::Bytes& d = *datagrams[at + i];
      iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = connected ? nullptr : &peer_;
      msgs[i].msg_hdr.msg_namelen = connected ? 0 : peerLen_;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < n) {
      // sendmmsg may take part of the batch; the loop resumes at the first unsent message. On any
      // other failure the rest of this chunk is dropped and the next chunk is tried.
      const int sent = sendmmsg(sock_, msgs + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR) continue;
        break;  // a lost datagram: the transport's timers recover
      }
      // msg_len holds each message's bytes sent.
      for (int i = 0; i < sent; ++i) counters_.bytesOut += msgs[done + i].msg_len;
      counters_.datagramsOut += static_cast<std::uint64_t>(sent);
      done += static_cast<std::size_t>(sent);
    }
  }
}

}  // namespace net
