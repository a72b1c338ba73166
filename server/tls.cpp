#include "server/tls.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/read_file.h"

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

// The reason of the oldest error in OpenSSL's queue (the first cause), and
// the queue emptied. Only the reason's text: the error's data may quote the
// input, and the input may be a key.
std::string TakeOpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return "no reason given";
  if (const char* reason = ERR_reason_error_string(code))
    return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct PemBlock {
  std::string type;
  std::string header;
  std::string der;
};

struct PemFile {
  std::vector<PemBlock> blocks;
  // Why reading stopped before the end (a damaged block), or empty.
  std::string stopped;
};

// Every PEM block of `text` in order (RFC 7468), up to the first damaged
// one; text between blocks is ignored.
PemFile PemBlocks(const std::string& text) {
  PemFile file;
  std::vector<PemBlock>& blocks = file.blocks;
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
  // The end of the input reads as "no start line".
  if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE)
    file.stopped = TakeOpenSslReason();
  ERR_clear_error();
  return file;
}

// PKCS #1 RSA, then PKCS #8 holding RSA, ECDSA or Ed25519, then SEC 1 EC.
// On failure, the reason: OpenSSL's for the first form tried, or the key
// type of a PKCS #8 key of another type.
Result<PkeyPtr> ParsePrivateKey(const std::string& der) {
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
      if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) {
        ERR_clear_error();  // from the forms tried before
        return k;
      }
      ERR_clear_error();
      const char* type = OBJ_nid2sn(id);
      return Error(std::string("unsupported key type ") + (type != nullptr ? type : "unknown"));
    }
  }
  p = bytes();
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len)) {
    ERR_clear_error();
    return PkeyPtr(k);
  }
  return Error(TakeOpenSslReason());
}

// The TLS 1.2 and below suites in the server's order: AES-GCM, then
// ChaCha20-Poly1305, then the rest. When ChaCha20-Poly1305 leads, the two
// of it go first and the others keep their order.
constexpr const char* kSuites12[] = {"ECDHE-ECDSA-AES128-GCM-SHA256",
                                     "ECDHE-RSA-AES128-GCM-SHA256",
                                     "ECDHE-ECDSA-AES256-GCM-SHA384",
                                     "ECDHE-RSA-AES256-GCM-SHA384",
                                     "ECDHE-ECDSA-CHACHA20-POLY1305",
                                     "ECDHE-RSA-CHACHA20-POLY1305",
                                     "ECDHE-ECDSA-AES128-SHA",
                                     "ECDHE-RSA-AES128-SHA",
                                     "ECDHE-ECDSA-AES256-SHA",
                                     "ECDHE-RSA-AES256-SHA",
                                     "AES128-GCM-SHA256",
                                     "AES256-GCM-SHA384",
                                     "AES128-SHA",
                                     "AES256-SHA",
                                     "ECDHE-RSA-DES-CBC3-SHA",
                                     "DES-CBC3-SHA"};
constexpr std::size_t kFirstChacha = 4;
constexpr const char* kSuites13AesFirst =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kSuites13ChachaFirst =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

std::string SuiteList(bool chacha_first) {
  std::string list;
  auto add = [&list](std::size_t i) {
    if (!list.empty())
      list += ':';
    list += kSuites12[i];
  };
  if (chacha_first) {
    add(kFirstChacha);
    add(kFirstChacha + 1);
  }
  for (std::size_t i = 0; i < std::size(kSuites12); ++i) {
    if (!chacha_first || (i != kFirstChacha && i != kFirstChacha + 1))
      add(i);
  }
  return list;
}

// Signature schemes as the engine names them: digest and key type.
struct SchemeNids {
  std::uint16_t code;
  int digest;
  int key;
};
constexpr SchemeNids kSchemeNids[] = {
    {0x0804, NID_sha256, EVP_PKEY_RSA_PSS}, {0x0805, NID_sha384, EVP_PKEY_RSA_PSS},
    {0x0806, NID_sha512, EVP_PKEY_RSA_PSS}, {0x0401, NID_sha256, EVP_PKEY_RSA},
    {0x0501, NID_sha384, EVP_PKEY_RSA},     {0x0601, NID_sha512, EVP_PKEY_RSA},
    {0x0201, NID_sha1, EVP_PKEY_RSA},       {0x0403, NID_sha256, EVP_PKEY_EC},
    {0x0503, NID_sha384, EVP_PKEY_EC},      {0x0603, NID_sha512, EVP_PKEY_EC},
    {0x0203, NID_sha1, EVP_PKEY_EC},        {0x0807, NID_undef, EVP_PKEY_ED25519}};

// Signature schemes as the digest and key pairs that OpenSSL takes.
struct SchemePairs {
  SchemePairs(const std::uint16_t* codes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      for (const SchemeNids& s : kSchemeNids) {
        if (s.code == codes[i]) {
          nids[size++] = s.digest;
          nids[size++] = s.key;
        }
      }
    }
  }
  std::array<int, 2 * std::size(kSchemeNids)> nids{};
  std::size_t size = 0;
};

int GroupNid(std::uint16_t group) {
  switch (group) {
    case 0x001d:
      return NID_X25519;
    case 0x0017:
      return NID_X9_62_prime256v1;
    case 0x0018:
      return NID_secp384r1;
    default:
      return NID_secp521r1;
  }
}

tls::KeyKind KindOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return tls::KeyKind::kRsa;
    case EVP_PKEY_ED25519:
      return tls::KeyKind::kEd25519;
    default:
      break;
  }
  char curve[64] = {};
  std::size_t len = 0;
  EVP_PKEY_get_group_name(key, curve, sizeof curve, &len);
  switch (OBJ_txt2nid(curve)) {
    case NID_X9_62_prime256v1:
      return tls::KeyKind::kEcdsaP256;
    case NID_secp384r1:
      return tls::KeyKind::kEcdsaP384;
    case NID_secp521r1:
      return tls::KeyKind::kEcdsaP521;
    default:
      return tls::KeyKind::kEcdsaOther;
  }
}

// What the server noted about a client it refused, kept with the
// connection for the log line; made only for a refusal.
int NotesIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* notes, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(notes);
      });
  return index;
}

void Note(SSL* ssl, std::string text) {
  if (auto* notes = static_cast<std::string*>(SSL_get_ex_data(ssl, NotesIndex())))
    *notes = std::move(text);
  else
    SSL_set_ex_data(ssl, NotesIndex(), new std::string(std::move(text)));
}

int TicketKeysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int OnTicketKey(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                EVP_MAC_CTX* mac, int seal) {
  auto* keys =
      static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TicketKeysIndex()));
  return seal ? keys->Seal(name, iv, cipher, mac) : keys->Open(name, iv, cipher, mac);
}

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  tls::Bytes offered(in, inlen);
  std::string_view pick = tls::SelectProtocol(offered);
  if (pick.empty()) {
    Note(ssl, "tls: client requested unsupported application protocols (" +
                  tls::OfferedProtocolsText(offered) + ")");
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = reinterpret_cast<const unsigned char*>(pick.data());
  *outlen = static_cast<unsigned char>(pick.size());
  return SSL_TLSEXT_ERR_OK;
}

std::optional<tls::Bytes> Extension(SSL* ssl, unsigned type) {
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &data, &len) != 1)
    return std::nullopt;
  return tls::Bytes(data, len);
}

// Whether a handshake that found no suite failed only for want of an ECDHE
// group: some suite the client offered fits the key and the version but
// needs ECDHE, and the client shares no group with the server.
bool OnlyEcdheCouldFit(SSL* ssl) {
  const int version = SSL_version(ssl);
  STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
  EVP_PKEY* key = SSL_get_privatekey(ssl);
  if (version >= TLS1_3_VERSION || offered == nullptr || key == nullptr ||
      SSL_get_shared_group(ssl, -1) > 0)
    return false;
  const bool ecdsa_key = EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA;
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    auto code =
        static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(offered, i)));
    const tls::SuiteInfo* s = tls::FindSuite(code);
    if (s != nullptr && s->chosen && s->ecdhe && s->ecdsa == ecdsa_key && !s->tls13 &&
        (!s->tls12 || version >= TLS1_2_VERSION))
      return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<TlsSettings>> TlsSettings::Load(const std::string& cert_path,
                                                       const std::string& key_path,
                                                       TlsEnvironment env) {
  // Every choice of the handshake is the server's own: a system-wide
  // OpenSSL configuration (its system_default section can set suites,
  // groups, signature schemes, options and protocol versions for every
  // program) is not read, and the context's settings below are made
  // explicitly. Only the library's first initialisation counts, and any
  // call into it initialises it, so this comes first.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // Every failure names the file at fault; none quotes what a file holds.
  Result<std::string> cert_text = ReadWholeFile(cert_path);
  if (!cert_text)
    return cert_text.error();
  Result<std::string> key_text = ReadWholeFile(key_path);
  if (!key_text)
    return key_text.error();

  std::vector<std::string> chain;
  PemFile cert_pem = PemBlocks(*cert_text);
  for (PemBlock& b : cert_pem.blocks) {
    if (b.type == "CERTIFICATE")
      chain.push_back(std::move(b.der));
  }
  if (chain.empty()) {
    return Error(cert_path + ": no PEM block of type \"CERTIFICATE\"" +
                 (cert_pem.stopped.empty() ? "" : " before a damaged block: " + cert_pem.stopped));
  }

  std::string key_der;
  bool found_key = false;
  PemFile key_pem = PemBlocks(*key_text);
  for (PemBlock& b : key_pem.blocks) {
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      // Encrypted: PKCS #8 ("ENCRYPTED PRIVATE KEY"), or the older form
      // with its cipher in the block's headers.
      if (b.type == "ENCRYPTED PRIVATE KEY" || !b.header.empty())
        return Error(key_path + ": encrypted private keys are not supported");
      key_der = std::move(b.der);
      found_key = true;
      break;
    }
  }
  if (!found_key) {
    return Error(key_path + ": no PEM block whose type ends in \"PRIVATE KEY\"" +
                 (key_pem.stopped.empty() ? "" : " before a damaged block: " + key_pem.stopped));
  }

  const auto* p = reinterpret_cast<const unsigned char*>(chain[0].data());
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())));
  if (!leaf)
    return Error(cert_path + ": cannot parse the certificate: " + TakeOpenSslReason());
  Result<PkeyPtr> parsed = ParsePrivateKey(key_der);
  if (!parsed)
    return Error(key_path + ": cannot parse the private key: " + parsed.error().text());
  PkeyPtr key = std::move(*parsed);
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return Error(key_path + ": the private key does not match the certificate of " + cert_path +
                 ": " + TakeOpenSslReason());
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr)
    return Error("cannot create a TLS context: " + TakeOpenSslReason());
  auto settings = std::shared_ptr<TlsSettings>(new TlsSettings(ctx, std::move(env)));
  if (!settings->tickets_.ready())
    return Error("the cipher for session tickets is not available");
  settings->schemes_ =
      tls::SchemesForKey(KindOf(key.get()), static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // TLS 1.0 and 1.1 and the SHA-1 signatures they need are offered on
  // purpose; the suite list below decides what is acceptable.
  SSL_CTX_set_security_level(ctx, 0);
  // The server's order decides, for suites, groups and signature schemes
  // alike; the client-hello callback adjusts the order per client.
  SSL_CTX_set_options(
      ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  const bool chacha_first = !settings->hardware_aes_gcm_;
  SSL_CTX_set_cipher_list(ctx, SuiteList(chacha_first).c_str());
  SSL_CTX_set_ciphersuites(ctx, chacha_first ? kSuites13ChachaFirst : kSuites13AesFirst);
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
  // The schemes the key can make. A TLS 1.2 client that lists none is
  // answered with SHA-1, which must therefore be among them.
  {
    std::array<std::uint16_t, std::tuple_size_v<decltype(tls::KeySchemes::list)>> codes{};
    for (std::size_t i = 0; i < settings->schemes_.size; ++i)
      codes[i] = settings->schemes_.list[i].code;
    SchemePairs pairs(codes.data(), settings->schemes_.size);
    SSL_CTX_set1_sigalgs(ctx, pairs.nids.data(), static_cast<long>(pairs.size));
  }
  SSL_CTX_set_client_hello_cb(ctx, OnClientHello, settings.get());
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  // Resumption by tickets only, sealed with keys of the server's own, one
  // ticket per TLS 1.3 handshake, valid for seven days; no early data.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_ex_data(ctx, TicketKeysIndex(), &settings->tickets_);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, OnTicketKey);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_timeout(ctx, 604800);
  SSL_CTX_set_max_early_data(ctx, 0);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  NotesIndex();  // registered before the first connection

  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return Error("cannot use the certificate of " + cert_path + " with the key of " + key_path +
                 ": " + TakeOpenSslReason());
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

TlsSettings::TlsSettings(SSL_CTX* ctx, TlsEnvironment env)
    : context_(ctx),
      hardware_aes_gcm_(env.hardware_aes_gcm),
      chacha_first_suites_(SuiteList(true)),
      tickets_(std::move(env.now)) {}

int TlsSettings::OnClientHello(SSL* ssl, int*, void* settings) {
  static_cast<const TlsSettings*>(settings)->ChooseFor(ssl);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Runs for every ClientHello before the engine makes its choices, and
// changes the connection's own settings only where the engine would choose
// otherwise than the server's rules.
void TlsSettings::ChooseFor(SSL* ssl) const {
  const std::optional<tls::Bytes> versions = Extension(ssl, tls::kExtSupportedVersions);
  const unsigned legacy = SSL_client_hello_get0_legacy_version(ssl);
  const tls::VersionOffer offer = tls::ReadVersionOffer(versions, legacy);
  if (offer.none_usable) {
    // The engine refuses it next; the log names what was offered.
    Note(ssl, "tls: client offered only unsupported versions: " +
                  tls::OfferedVersionsText(versions, legacy));
    return;
  }
  const bool tls13 = offer.highest == tls::kTls13;

  // ChaCha20-Poly1305 first for a client that does not lead with AES-GCM
  // (without AES in hardware the context has it first already).
  if (hardware_aes_gcm_) {
    const unsigned char* suites = nullptr;
    const std::size_t len = SSL_client_hello_get0_ciphers(ssl, &suites);
    if (tls::ClientLeadsWithoutAesGcm(tls::Bytes(suites, len))) {
      if (tls13)
        SSL_set_ciphersuites(ssl, kSuites13ChachaFirst);
      else
        SSL_set_cipher_list(ssl, chacha_first_suites_.c_str());
    }
  }

  // Signatures follow the client's order: the engine takes the first of the
  // server's list that the client accepts, so the server's list becomes the
  // client's, filtered to what the key can make. A client that accepts none
  // of them gets the key's own list, which it does not share: refused.
  if (offer.highest >= tls::kTls12) {
    if (const std::optional<tls::Bytes> sigalgs = Extension(ssl, tls::kExtSignatureAlgorithms)) {
      std::array<std::uint16_t, 8> chosen;
      std::size_t n = tls::FilterSignatureSchemes(*sigalgs, schemes_, tls13, chosen);
      if (n == 0) {
        chosen[0] = schemes_.list[0].code;
        n = 1;
      }
      SchemePairs pairs(chosen.data(), n);
      SSL_set1_sigalgs(ssl, pairs.nids.data(), static_cast<long>(pairs.size));
    }
  }

  if (tls13) {
    // The engine takes the first key share in the client's order; the
    // server's order of groups decides instead.
    if (const std::optional<tls::Bytes> shares = Extension(ssl, tls::kExtKeyShare)) {
      if (std::uint16_t group = tls::KeyShareOverride(*shares)) {
        int nid = GroupNid(group);
        SSL_set1_groups(ssl, &nid, 1);
      }
    }
    // Tickets only for clients that can resume with them.
    const std::optional<tls::Bytes> modes = Extension(ssl, tls::kExtPskKeyExchangeModes);
    if (!modes || !tls::AnnouncesPskDheKe(*modes))
      SSL_set_num_tickets(ssl, 0);
  }
}

bool HasHardwareAesGcm() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
    return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
  const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

std::string HandshakeFailureText(SSL* ssl, unsigned long openssl_error, bool peer_closed) {
  if (ssl != nullptr) {
    if (const auto* noted = static_cast<const std::string*>(SSL_get_ex_data(ssl, NotesIndex())))
      return *noted;
  }
  if (openssl_error == 0)
    return peer_closed ? "EOF" : "tls: handshake failed";
  const int reason = ERR_GET_REASON(openssl_error);
  switch (reason) {
    case SSL_R_NO_SHARED_CIPHER:
      return ssl != nullptr && OnlyEcdheCouldFit(ssl)
                 ? "tls: no ECDHE curve supported by both client and server"
                 : "tls: no cipher suite supported by both client and server";
    case SSL_R_NO_SUITABLE_KEY_SHARE:
    case SSL_R_NO_SHARED_GROUPS:
      return "tls: no ECDHE curve supported by both client and server";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
      return "tls: client offered only unsupported versions";
    case SSL_R_NO_APPLICATION_PROTOCOL:
      return "tls: client requested unsupported application protocols";
    case SSL_R_HTTP_REQUEST:
      return "client sent an HTTP request to an HTTPS server";
    default:
      break;
  }
  // An alert from the client: the engine's reason is the alert's number
  // past an offset.
  if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    return std::string("tls: client sent the alert ") +
           SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET);
  const char* text = ERR_reason_error_string(openssl_error);
  return std::string("tls: ") + (text != nullptr ? text : "handshake failed");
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
