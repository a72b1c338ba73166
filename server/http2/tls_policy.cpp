/*
 * Judges a connection by its TLS version first and, for TLS 1.2 alone, by a list of allowed cipher
 * suites.
 */
#include "server/http2/tls_policy.h"

#include "base/strings.h"

namespace ostrel {

bool IsProhibitedHttp2Suite(std::uint16_t code) {
  switch (code) {
    case 0xC02B:  // ECDHE-ECDSA-AES128-GCM-SHA256
    case 0xC02F:  // ECDHE-RSA-AES128-GCM-SHA256
    case 0xC02C:  // ECDHE-ECDSA-AES256-GCM-SHA384
    case 0xC030:  // ECDHE-RSA-AES256-GCM-SHA384
    case 0xCCA9:  // ECDHE-ECDSA-CHACHA20-POLY1305
    case 0xCCA8:  // ECDHE-RSA-CHACHA20-POLY1305
      return false;
    // An unlisted code counts as prohibited. TLS 1.3 suites such as 0x1301 land here too, so
    // callers must check the version first, as Http2Refusal does.
    default:
      return true;
  }
}

std::string Http2Refusal(const TlsState& tls) {
  std::string refusal;
  if (tls.version < 0x0303) {
    refusal = "TLS version too low";
  } else if (tls.version == 0x0303 && IsProhibitedHttp2Suite(tls.cipher_suite)) {
    refusal = "Prohibited TLS 1.2 Cipher Suite: ";
    AppendHexLower(refusal, tls.cipher_suite);
  }
  return refusal;
}

}  // namespace ostrel
