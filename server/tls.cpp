#include "server/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace ostrel {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct PemBlock {
  std::string type;
  std::string header;
  std::string der;
};

// Every PEM block of `text` in order (RFC 7468); text between blocks is
// ignored.
std::vector<PemBlock> PemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
      break;
    blocks.push_back({name, header, std::string(reinterpret_cast<char*>(data), len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input reads as an error
  return blocks;
}

// PKCS #1 RSA, then PKCS #8 holding RSA, ECDSA or Ed25519, then SEC 1 EC.
PkeyPtr ParsePrivateKey(const std::string& der) {
  auto bytes = [&der] { return reinterpret_cast<const unsigned char*>(der.data()); };
  const long len = static_cast<long>(der.size());
  const unsigned char* p = bytes();
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len))
    return PkeyPtr(k);
  p = bytes();
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
    PkeyPtr k(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (k) {
      int id = EVP_PKEY_get_base_id(k.get());
      if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519)
        return k;
      return nullptr;  // another key type: not supported
    }
  }
  p = bytes();
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len))
    return PkeyPtr(k);
  return nullptr;
}

// The server's order: "h2", then "http/1.1"; a client that offers
// protocols but neither is refused.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr std::string_view kOrder[] = {"h2", "http/1.1"};
  for (std::string_view want : kOrder) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen)
        break;
      if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

Result<std::shared_ptr<TlsSettings>> TlsSettings::Load(const std::string& cert_path,
                                                       const std::string& key_path) {
  Result<std::string> cert_text = ReadWhole(cert_path);
  if (!cert_text)
    return cert_text.error();
  Result<std::string> key_text = ReadWhole(key_path);
  if (!key_text)
    return key_text.error();

  std::vector<std::string> chain;
  for (PemBlock& b : PemBlocks(*cert_text)) {
    if (b.type == "CERTIFICATE")
      chain.push_back(std::move(b.der));
  }
  if (chain.empty())
    return Error("tls: failed to find any PEM data in certificate input");

  std::string key_der;
  bool found_key = false;
  for (PemBlock& b : PemBlocks(*key_text)) {
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      if (!b.header.empty())
        return Error("tls: encrypted private keys are not supported");
      key_der = std::move(b.der);
      found_key = true;
      break;
    }
  }
  if (!found_key)
    return Error("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");

  const auto* p = reinterpret_cast<const unsigned char*>(chain[0].data());
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())));
  if (!leaf)
    return Error("tls: failed to parse certificate");
  PkeyPtr key = ParsePrivateKey(key_der);
  if (!key)
    return Error("tls: failed to parse private key");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr)
    return Error("tls: cannot create a context");
  auto settings = std::shared_ptr<TlsSettings>(new TlsSettings(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // TLS 1.0 and 1.1 and the SHA-1 signatures they need are offered on
  // purpose; the suite list below decides what is acceptable.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA |
                               SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                          "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
                          "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
                          "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:"
                          "ECDHE-RSA-DES-CBC3-SHA:DES-CBC3-SHA");
  SSL_CTX_set_ciphersuites(ctx,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
  // Resumption by tickets only, one ticket per TLS 1.3 handshake, valid for
  // seven days; no early data.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_timeout(ctx, 604800);
  SSL_CTX_set_max_early_data(ctx, 0);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);

  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: cannot use the certificate and key");
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    p = reinterpret_cast<const unsigned char*>(chain[i].data());
    X509Ptr extra(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    if (extra)
      SSL_CTX_add1_chain_cert(ctx, extra.get());
  }
  ERR_clear_error();
  return settings;
}

std::string HandshakeFailureText(unsigned long openssl_error, bool peer_closed) {
  if (peer_closed && openssl_error == 0)
    return "EOF";
  switch (ERR_GET_REASON(openssl_error)) {
    case SSL_R_NO_SHARED_CIPHER:
      return "tls: no cipher suite supported by both client and server";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_WRONG_VERSION_NUMBER:
      return "tls: client offered only unsupported versions";
    case SSL_R_NO_SHARED_GROUPS:
      return "tls: no ECDHE curve supported by both client and server";
    case SSL_R_NO_APPLICATION_PROTOCOL:
      return "tls: client requested unsupported application protocols";
    case SSL_R_HTTP_REQUEST:
      return "client sent an HTTP request to an HTTPS server";
    default:
      break;
  }
  if (openssl_error == 0)
    return peer_closed ? "EOF" : "tls: handshake failed";
  const char* reason = ERR_reason_error_string(openssl_error);
  return std::string("tls: ") + (reason != nullptr ? reason : "handshake failed");
}

bool LooksLikePlainHttp(std::string_view first) {
  static constexpr std::array<std::string_view, 5> kStarts = {"GET /", "HEAD ", "POST ", "PUT /",
                                                              "OPTIO"};
  if (first.size() < 5)
    return false;
  for (std::string_view s : kStarts) {
    if (first.substr(0, 5) == s)
      return true;
  }
  return false;
}

}  // namespace ostrel
