// Base64 (RFC 4648, standard alphabet), as session keys are written.
#ifndef VESK_BASE64_H_
#define VESK_BASE64_H_

#include <string>
#include <string_view>

#include "vesk/base.h"

namespace vesk {

// Standard padded base64.
std::string EncodeBase64(ByteView data);

// Decodes one form: padded ("=" completing the last group, required) or
// unpadded (no "=" at all). CR and LF are skipped anywhere. The error names
// the offending byte of the text, line breaks counted. Bytes decoded before
// a failure are wiped: the text is usually a key.
Result<Bytes> DecodeBase64(std::string_view text, bool padded);

// Padded, failing that unpadded; the error, when both fail, is the unpadded
// decoder's. How every command reads a key.
Result<Bytes> DecodeBase64Key(std::string_view text);

}  // namespace vesk

#endif  // VESK_BASE64_H_
