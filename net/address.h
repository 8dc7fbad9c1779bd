// Reading a session's address and key as every command does: a port number
// from text, a key line from standard input, a host and port resolved to a
// UDP address, and a socket connected to it.
#ifndef NET_ADDRESS_H_
#define NET_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base.h"

namespace net {

// Signed decimal text ("+5000", "-1", "42") to a number. Text that is not
// such a number gives 0; a number outside the 64-bit range gives the nearest
// end of it. There is no error.
std::int64_t ParsePort(std::string_view text);

// Reads one line (up to a line feed or the end of input, at most 64 KiB) from
// fd, for a key given on standard input. The line feed is kept: the key
// decoder skips line breaks anyway.
std::string ReadKeyLine(int fd);

// A resolved UDP address.
struct UdpAddress {
  int family = 0;
  std::string bytes;  // the sockaddr, as raw bytes
};

// Resolves "host:port" (an IPv6 literal in brackets) to a UDP address.
vesk::Result<UdpAddress> ResolveUdp(std::string_view addressText);

// A UDP socket connected to addr; the system picks the local end. Returns
// the descriptor.
vesk::Result<int> DialUdp(const UdpAddress& addr);

// "%s:%d"
std::string AddressText(std::string_view host, std::int64_t port);

}  // namespace net

#endif  // NET_ADDRESS_H_
