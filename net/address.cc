/*
 * Turns the text a command is given into a connected UDP socket. ParsePort and ReadKeyLine read
 * the port and the key, ResolveUdp splits "host:port" and looks it up, and DialUdp opens a socket
 * and connects it to that address. Failures come back as errors naming the address or the system
 * call; ParsePort has no failure.
 */
#include "net/address.h"

#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace net {

using vesk::Bytes;
using vesk::Error;
using vesk::Result;

std::int64_t ParsePort(std::string_view text) {
  bool negative = false;
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // A lone sign, like empty text, is not a number and gives 0.
  if (i == text.size()) return 0;
  // Accumulate as a negative number so that the minimum fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    // The check runs before the step. With kMin / 10 = -922337203685477580 and kMin % 10 = -8,
    // "-9223372036854775808" lands exactly on kMin, and one more unit would set overflow. Later
    // characters are still checked, so "99999999999999999999x" gives 0.
    if (!overflow && (v < kMin / 10 || (v == kMin / 10 && -d < kMin % 10))) overflow = true;
    if (!overflow) v = v * 10 - d;
  }
  if (overflow) return negative ? kMin : kMax;
  if (negative) return v;
  // kMin has no positive counterpart, so "+9223372036854775808" clamps to kMax.
  return v == kMin ? kMax : -v;
}

std::string ReadKeyLine(int fd) {
  constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
  std::string line;
  char c;
  while (line.size() < kMaxLine) {
    const ssize_t n = read(fd, &c, 1);  // byte by byte: nothing past the line is consumed
    // An interrupted read is retried; end of input or any other error ends the line with what was
    // read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

std::string AddressText(std::string_view host, std::int64_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

Result<UdpAddress> ResolveUdp(std::string_view addressText) {
  const std::string text(addressText);
  auto fail = [&text](std::string_view why) {
    return Error("address " + text + ": " + std::string(why));
  };
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    // "[::1]:60001" gives host "::1" and port "60001"; "[::1]" or "[::1]x" has no port.
    if (close + 1 >= text.size() || text[close + 1] != ':') return fail("missing port in address");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    host = text.substr(0, colon);
    // The last colon splits host from port, so an unbracketed IPv6 literal is rejected.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    port = text.substr(colon + 1);
  }
  // Five digits at most keeps std::stoi from overflowing before the 65535 check.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return fail("invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host, as in ":60001", passes a null node. AI_NUMERICSERV keeps the port from being
  // looked up as a service name.
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Error("lookup " + host + ": " + why);
  }
  UdpAddress addr;
  // Only the first result is used.
  addr.family = res->ai_family;
  addr.bytes.assign(reinterpret_cast<const char*>(res->ai_addr), res->ai_addrlen);
  freeaddrinfo(res);
  return addr;
}

Result<int> DialUdp(const UdpAddress& addr) {
  const int fd = socket(addr.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(addr.bytes.data()),
              static_cast<socklen_t>(addr.bytes.size())) != 0) {
    // errno is saved first because close may change it.
    const int err = errno;
    close(fd);
    return Error(std::string("connect: ") + std::strerror(err));
  }
  return fd;
}

}  // namespace net
