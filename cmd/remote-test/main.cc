// remote-test <host> <port> <base64key>
// remote-test <host> <port> -      (the key is read from standard input)
//
// Opens a session with a remote-terminal server over UDP, reports an 80x24
// terminal, types "ls" and Enter, and prints what the server sends back for
// about eight seconds. Start-up failures print one line on standard error and
// exit with status 1.
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "cmd/remote-test/session.h"
#include "cmd/remote-test/startup.h"
#include "vesk/ocb.h"
#include "vesk/transport.h"

namespace {

[[noreturn]] void Fail(const std::string& line) {
  remotetest::WriteAll(STDERR_FILENO, line);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Output errors are ignored, so a closed pipe must not kill the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  if (argc != 4) Fail(std::string("Usage: ") + argv[0] + " <host> <port> <base64key>\n");

  const std::string host = argv[1];
  const std::int64_t port = remotetest::ParsePort(argv[2]);
  // A key on the command line is visible to every local user in the process
  // list; "-" reads it from standard input instead.
  std::string keyText;
  const bool keyFromStdin = std::string_view(argv[3]) == "-";
  if (keyFromStdin) keyText = remotetest::ReadKeyLine(STDIN_FILENO);
  vesk::Result<vesk::Bytes> key = remotetest::DecodeKey(keyFromStdin ? keyText : argv[3]);
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!key.ok()) Fail("bad key: " + std::string(key.error().text()) + "\n");

  auto ocb = vesk::NewOCB(key.value());
  // The cipher holds the key schedule; the raw bytes are no longer needed.
  OPENSSL_cleanse(key.value().data(), key.value().size());
  if (!ocb.ok()) Fail("ocb: " + std::string(ocb.error().text()) + "\n");
  auto transport = vesk::NewTransport(*ocb.value(), /*isServer=*/false);

  auto addr = remotetest::ResolveUdp(remotetest::AddressText(host, port));
  if (!addr.ok()) Fail("resolve: " + std::string(addr.error().text()) + "\n");
  auto sock = remotetest::DialUdp(addr.value());
  if (!sock.ok()) Fail("dial: " + std::string(sock.error().text()) + "\n");

  remotetest::RunScript(*transport, sock.value(), STDOUT_FILENO);
  // Shut the socket down and end the process, which closes it: the receive
  // thread may be inside recv on it, and closing a descriptor another thread
  // is using is a race (the number can be reused under it). The tick and
  // receive threads are not waited for.
  shutdown(sock.value(), SHUT_RDWR);
  std::_Exit(0);
}
