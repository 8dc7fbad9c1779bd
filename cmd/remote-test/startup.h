// Start-up of remote-test: turning the three arguments into a port number, a
// key and a connected UDP socket. Each step is a function of its own so that
// it can be tested without running the command; those that other commands
// share live in net/address.h.
#ifndef CMD_REMOTE_TEST_STARTUP_H_
#define CMD_REMOTE_TEST_STARTUP_H_

#include <string_view>

#include "net/address.h"
#include "vesk/base.h"
#include "vesk/base64.h"

namespace remotetest {

using net::AddressText;
using net::DialUdp;
using net::ParsePort;
using net::ReadKeyLine;
using net::ResolveUdp;
using net::UdpAddress;

// The key argument: standard base64, padded; failing that, unpadded
// (vesk::DecodeBase64Key).
vesk::Result<vesk::Bytes> DecodeKey(std::string_view text);

}  // namespace remotetest

#endif  // CMD_REMOTE_TEST_STARTUP_H_
