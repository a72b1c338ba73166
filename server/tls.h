// TLS termination: the certificate and key loaded once, the server's
// handshake settings and the choices it makes per client, and the reason
// texts of failed handshakes.
#pragma once

#include <asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/tls_client_hello.h"
#include "server/tls_ticket_keys.h"

namespace ostrel {

// Whether the processor runs AES-GCM in hardware: it has both the AES and the
// carry-less multiplication instructions.
bool HasHardwareAesGcm();

// What the TLS engine takes from the machine it runs on; tests put their own.
struct TlsEnvironment {
  // The clock that ages the session-ticket keys.
  TicketKeys::Clock now = [] { return std::chrono::steady_clock::now(); };
  // Without AES-GCM in hardware ChaCha20-Poly1305 leads the server's order.
  bool hardware_aes_gcm = HasHardwareAesGcm();
};

// The loaded certificate chain and key with the handshake settings; shared
// read-only by every connection (the ticket keys guard themselves).
class TlsSettings {
 public:
  // Reads the certificate file, then the key file (they may be the same
  // file): every CERTIFICATE block of the first is the chain, leaf first;
  // the first block of the second whose type ends in "PRIVATE KEY" is the
  // key (PKCS #1 RSA, PKCS #8 RSA/ECDSA/Ed25519, or SEC 1 EC; not
  // encrypted), which must match the leaf.
  static Result<std::shared_ptr<TlsSettings>> Load(const std::string& cert_path,
                                                   const std::string& key_path,
                                                   TlsEnvironment env = {});
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  asio::ssl::context& context() { return context_; }

 private:
  TlsSettings(SSL_CTX* ctx, TlsEnvironment env);
  static int OnClientHello(SSL* ssl, int* alert, void* settings);
  void ChooseFor(SSL* ssl) const;

  asio::ssl::context context_;  // owns the SSL_CTX
  bool hardware_aes_gcm_;
  tls::KeySchemes schemes_;
  std::string chacha_first_suites_;  // TLS 1.2 and below, OpenSSL's names
  TicketKeys tickets_;
};

// The reason for the log line of a failed handshake on `ssl`: what the
// server noted when it refused the client (versions, protocols), else the
// engine's error `openssl_error` in the server's words, or "EOF" when the
// client left without a word (`peer_closed` and no error).
std::string HandshakeFailureText(SSL* ssl, unsigned long openssl_error, bool peer_closed);

// The fixed answer to plain HTTP sent to the TLS socket, and whether the
// first five bytes of a connection look like such a request rather than a
// TLS record.
inline constexpr std::string_view kPlainHttpToTlsAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
bool LooksLikePlainHttp(std::string_view first_bytes);

}  // namespace ostrel
