/*
 * Tests the start-up steps remote-test takes from net/address.h: ParsePort on a table of texts,
 * ResolveUdp on address forms built by AddressText, and DialUdp against loopback.
 */
#include "cmd/remote-test/startup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "vesk/test_util.h"

namespace remotetest {
namespace {

using vesk::testing::Hex;

// Only an optional sign followed by decimal digits parses; anything else yields 0. Values out of
// range clamp to the int64 limits. Ports such as 65536 and -1 pass here and are rejected later, by
// ResolveUdp.
TEST(ParsePort, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"5000", 5000},
      {"+5000", 5000},
      {"-1", -1},
      {"0", 0},
      {"65536", 65536},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"5000x", 0},
      {" 5000", 0},
      {"5_000", 0},
      {"0x10", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.in), c.want) << '"' << c.in << '"';
}

// A family of 0 means the family is not checked. A bare IPv6 host is not bracketed by AddressText
// and fails, and text with no port fails.
TEST(ResolveUdp, AddressForms) {
  const struct {
    std::string text;
    bool ok;
    int family;
  } cases[] = {
      {AddressText("127.0.0.1", 5000), true, AF_INET},
      {AddressText("[::1]", 5000), true, AF_INET6},
      {AddressText("localhost", 0), true, 0},
      {AddressText("127.0.0.1", 65535), true, AF_INET},
      {AddressText("127.0.0.1", 65536), false, 0},
      {AddressText("127.0.0.1", -1), false, 0},
      {AddressText("::1", 5000), false, 0},  // bare IPv6: too many colons
      {AddressText("no-such-host.invalid", 5000), false, 0},
      {"[::1", false, 0},
      {"127.0.0.1", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ResolveUdp(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << ": " << r.error().text();
    if (r.ok() && c.family != 0) {
      EXPECT_EQ(r.value().family, c.family) << c.text;
    }
  }
  // The host and port are joined with a colon, without any range check.
  EXPECT_EQ(AddressText("h", -7), "h:-7");
}

// Connecting a UDP socket sends nothing, so no listener is needed on port 9.
TEST(DialUdp, ConnectsToLoopback) {
  auto addr = ResolveUdp("127.0.0.1:9");
  ASSERT_TRUE(addr.ok());
  auto fd = DialUdp(addr.value());
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(getpeername(fd.value(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), 9);
  close(fd.value());
}

}  // namespace
}  // namespace remotetest
