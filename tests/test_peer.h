// Start-up shared by the test peers: a UDP socket on 127.0.0.1 at a port the
// system picks, a fresh random key, and the "READY <port> <base64key>" line
// that e2e.py reads (the same line remote-test-server prints).
#ifndef TESTS_TEST_PEER_H_
#define TESTS_TEST_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vesk/base64.h"
#include "vesk/ocb.h"

struct TestPeer {
  int sock = -1;
  std::unique_ptr<vesk::OCB> ocb;
};

inline TestPeer StartTestPeer() {
  TestPeer p;
  p.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  vesk::Bytes key(vesk::kOcbKeySize);
  if (p.sock < 0 || bind(p.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(p.sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    std::perror("test peer start-up");
    std::exit(1);
  }
  p.ocb = std::move(vesk::NewOCB(key)).value();
  std::printf("READY %d %s\n", ntohs(addr.sin_port), vesk::EncodeBase64(key).c_str());
  (void)std::fflush(stdout);
  return p;
}

#endif  // TESTS_TEST_PEER_H_
