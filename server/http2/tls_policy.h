// Which TLS connections HTTP/2 may run on: TLS 1.2 or later, and under
// TLS 1.2 only the suites HTTP/2 allows (RFC 9113, Appendix A).
#pragma once

#include <cstdint>
#include <string>

#include "http/request.h"

namespace ostrel {

// Whether HTTP/2 forbids the TLS 1.2 cipher suite `code` (every suite but
// the ECDHE ones with AES-GCM or ChaCha20-Poly1305).
bool IsProhibitedHttp2Suite(std::uint16_t code);

// Why HTTP/2 may not run over `tls`, as the debug text of the GOAWAY that
// refuses it; empty when it may.
std::string Http2Refusal(const TlsState& tls);

}  // namespace ostrel
