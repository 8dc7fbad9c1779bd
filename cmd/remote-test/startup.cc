/*
 * Decodes the key argument by passing it unchanged to vesk::DecodeBase64Key.
 */
#include "cmd/remote-test/startup.h"

namespace remotetest {

vesk::Result<vesk::Bytes> DecodeKey(std::string_view text) { return vesk::DecodeBase64Key(text); }

}  // namespace remotetest
