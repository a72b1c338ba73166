// TLS termination: the certificate and key loaded once, the server's
// handshake settings, and serving HTTP/1.1 over TLS connections.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/result.h"

namespace ostrel {

// The loaded certificate chain and key with the handshake settings; shared
// read-only by every connection.
class TlsSettings {
 public:
  // Reads the certificate file, then the key file (they may be the same
  // file): every CERTIFICATE block of the first is the chain, leaf first;
  // the first block of the second whose type ends in "PRIVATE KEY" is the
  // key (PKCS #1 RSA, PKCS #8 RSA/ECDSA/Ed25519, or SEC 1 EC; not
  // encrypted), which must match the leaf.
  static Result<std::shared_ptr<TlsSettings>> Load(const std::string& cert_path,
                                                   const std::string& key_path);
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  asio::ssl::context& context() { return context_; }

 private:
  explicit TlsSettings(SSL_CTX* ctx) : context_(ctx) {}
  asio::ssl::context context_;  // owns the SSL_CTX
};

// The reason text of a failed handshake for the log line, from OpenSSL's
// error queue ("EOF" when the client left before finishing it).
std::string HandshakeFailureText(unsigned long openssl_error, bool peer_closed);

// The fixed answer to plain HTTP sent to the TLS socket, and whether the
// first five bytes of a connection look like such a request rather than a
// TLS record.
inline constexpr std::string_view kPlainHttpToTlsAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
bool LooksLikePlainHttp(std::string_view first_bytes);

}  // namespace ostrel
