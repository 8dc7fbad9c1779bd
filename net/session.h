// A session on the event loop: one transport, its UDP socket and its peer.
//
// The session reads its socket in batches (recvmmsg), hands each datagram to
// the transport, tells its handler about every accepted diff, and sends what
// the transport has due (sendmmsg) at once after each batch and whenever its
// timer, armed at the transport's NextDue, fires. An idle session costs one
// armed timer.
//
// In the server role the session answers wherever the latest authentic
// datagram came from (a client may roam); in the client role it sends to the
// peer it was given.
#ifndef NET_SESSION_H_
#define NET_SESSION_H_

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "net/impair.h"
#include "net/loop.h"
#include "vesk/compress.h"
#include "vesk/ocb.h"
#include "vesk/transport.h"

namespace net {

// What one thread lends every session it drives: the compression streams and
// the receive buffers. Owned by whoever owns the thread.
struct ThreadContext {
  ThreadContext();
  vesk::CompressionContext compression;
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kBufSize = 65536;
  std::unique_ptr<std::uint8_t[]> recvBuffers;  // kBatch * kBufSize
};

class UdpSession;

class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // A new state from the peer.
  virtual void OnDiff(UdpSession& s, vesk::ByteView diff) = 0;
  // After each batch of datagrams, authentic or not, before the session sends
  // what is due: the place to queue what the batch made ready.
  virtual void OnBatch(UdpSession& s) { (void)s; }
  // Every datagram read, with whether it turned out authentic; and every datagram sent. For tools that watch the
  // wire; the default does nothing.
  virtual void OnDatagram(UdpSession& s, vesk::ByteView wire, bool authentic) {
    (void)s;
    (void)wire;
    (void)authentic;
  }
  virtual void OnSent(UdpSession& s, vesk::ByteView wire) {
    (void)s;
    (void)wire;
  }
  // The socket reported an error (ECONNREFUSED for a closed port, say).
  virtual void OnSocketError(UdpSession& s, int err) {
    (void)s;
    (void)err;
  }
};

class UdpSession {
 public:
  struct Counters {
    std::uint64_t datagramsIn = 0, datagramsOut = 0, bytesIn = 0, bytesOut = 0;
    std::uint64_t authenticated = 0, unauthenticated = 0;
  };

  // Takes sock (a UDP socket) and makes it non-blocking. The caller keeps
  // ocb, ctx and handler alive for the session's life.
  static vesk::Result<std::unique_ptr<UdpSession>> New(Loop& loop, int sock, const vesk::OCB& ocb,
                                                       bool isServer, ThreadContext& ctx,
                                                       SessionHandler& handler);
  ~UdpSession();
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  vesk::Transport& transport() { return *transport_; }
  int fd() const { return sock_; }
  Loop& loop() { return loop_; }

  // Where datagrams go (the client's server; for a server, until a client
  // is heard from).
  void SetPeer(const sockaddr* addr, socklen_t len);
  bool HasPeer() const { return peerLen_ != 0; }
  const sockaddr_storage& peer() const { return peer_; }

  // Queues diff as the next data and sends it (with anything else due) now.
  void Send(vesk::Bytes diff);
  // Sends what the transport has due now and arms the timer at NextDue.
  void Flush();

  // Passes every datagram this session sends or reads through imp (which
  // the caller keeps alive): lost, duplicated or held back as it decides.
  void SetImpairment(Impairment* imp) { impair_ = imp; }

  // Moves the session to a new socket (closing the old one): the client's
  // next datagrams leave from a new source port.
  vesk::Error ReplaceSocket(int sock);

  const Counters& counters() const { return counters_; }
  // When the last authentic datagram arrived (construction time before).
  TimePoint lastAuthentic() { return transport_->LastRecv(); }

  void* user = nullptr;  // the owner's

 private:
  UdpSession(Loop& loop, const vesk::OCB& ocb, bool isServer, ThreadContext& ctx,
             SessionHandler& handler);
  vesk::Error watch();
  void onEvents(std::uint32_t events);
  void readBatch();
  void receive(vesk::ByteView wire, const sockaddr_storage& from, socklen_t fromLen);
  void send(const std::vector<vesk::Bytes>& datagrams);
  void sendNow(const std::vector<const vesk::Bytes*>& datagrams);
  void armTimer();
  void releaseHeld();

  Loop& loop_;
  ThreadContext& ctx_;
  SessionHandler& handler_;
  const bool isServer_;
  std::unique_ptr<vesk::Transport> transport_;
  int sock_ = -1;
  Loop::Watch* watch_ = nullptr;
  Loop::TimerId timer_;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  Counters counters_;

  // Datagrams the impairment holds back, by release time.
  struct Held {
    bool incoming;
    vesk::Bytes wire;
    sockaddr_storage from;
    socklen_t fromLen;
  };
  Impairment* impair_ = nullptr;
  std::multimap<TimePoint, Held> held_;
  Loop::TimerId heldTimer_;
};

}  // namespace net

#endif  // NET_SESSION_H_
