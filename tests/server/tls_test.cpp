// The server's TLS choices: the ClientHello readers on their own, and real
// handshakes between an OpenSSL client and the server's context over a pair
// of memory buffers (ticket-key rotation on a fake clock, the suite order
// without AES in hardware).
#include "server/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/tls_client_hello.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Borrows the vector's storage, so the vector must outlive the view. A temporary passed within a
// call lasts until the full expression ends, which is long enough for the checks below.
tls::Bytes View(const Bytes& b) {
  return tls::Bytes(b.data(), b.size());
}

TEST(TlsClientHello, Versions) {
  struct Case {
    std::optional<Bytes> ext;
    std::uint16_t legacy;
    bool none_usable;
    std::uint16_t highest;
    std::string text;
  };
  // The extension's first byte is the length of the version list in bytes. A readable list without
  // a usable version sets none_usable, but a malformed or empty one leaves it false with highest
  // 0, and the text then shows the legacy version.
  for (const Case& c : {
           Case{std::nullopt, 0x0300, true, 0, "[300]"},
           Case{std::nullopt, 0x0301, false, 0x0301, "[301]"},
           Case{std::nullopt, 0x0304, false, 0x0303, "[304]"},  // no 1.3 without the extension
           Case{Bytes{4, 0x03, 0x04, 0x03, 0x03}, 0x0303, false, 0x0304, "[304 303]"},
           Case{Bytes{4, 0x7f, 0x17, 0x03, 0x00}, 0x0303, true, 0, "[7f17 300]"},
           Case{Bytes{3, 0x03, 0x04, 0x03}, 0x0303, false, 0, "[303]"},  // malformed: the engine's
           Case{Bytes{}, 0x0303, false, 0, "[303]"},
       }) {
    SCOPED_TRACE(c.text);
    // Absent and empty must stay apart: without the extension the legacy version counts, while an
    // empty extension gives highest 0.
    std::optional<tls::Bytes> ext;
    if (c.ext)
      ext = View(*c.ext);
    tls::VersionOffer offer = tls::ReadVersionOffer(ext, c.legacy);
    EXPECT_EQ(offer.none_usable, c.none_usable);
    EXPECT_EQ(offer.highest, c.highest);
    EXPECT_EQ(tls::OfferedVersionsText(ext, c.legacy), c.text);
  }
}

TEST(TlsClientHello, ChachaLeadsUnlessTheFirstKnownSuiteIsAesGcm) {
  struct Case {
    Bytes suites;
    bool chacha;
  };
  // Suites are two-byte numbers, and the first known one decides: 0x1303 before 0x1301 gives true,
  // the reverse false. A list without a known suite, or with half of one, gives false.
  for (const Case& c : {
           Case{{0x0a, 0x0a, 0x13, 0x01, 0x13, 0x03}, false},  // GREASE skipped, then AES-GCM
           Case{{0x13, 0x03, 0x13, 0x01}, true},
           Case{{0xc0, 0x27, 0xc0, 0x2f}, true},   // known though never chosen
           Case{{0x00, 0x2f, 0xc0, 0x2f}, true},   // AES, but CBC
           Case{{0x00, 0x41, 0x00, 0x9c}, false},  // unknown, then AES-GCM with RSA key exchange
           Case{{0x00, 0x41}, false},
           Case{{0xcc}, false},
       }) {
    EXPECT_EQ(tls::ClientLeadsWithoutAesGcm(View(c.suites)), c.chacha)
        << testing::PrintToString(c.suites);
  }
}

TEST(TlsClientHello, SignatureSchemesInTheClientsOrder) {
  // The second argument for RSA is the modulus size in bytes: 2048 bits are 256.
  const tls::KeySchemes rsa2048 = tls::SchemesForKey(tls::KeyKind::kRsa, 256);
  const tls::KeySchemes rsa1024 = tls::SchemesForKey(tls::KeyKind::kRsa, 128);
  const tls::KeySchemes p384 = tls::SchemesForKey(tls::KeyKind::kEcdsaP384, 0);
  struct Case {
    const char* name;
    const tls::KeySchemes& key;
    bool tls13;
    Bytes ext;
    std::vector<std::uint16_t> want;
  };
  // The first two bytes give the list's length, and a length that is odd or longer than the data
  // yields nothing. TLS 1.3 drops the PKCS #1 scheme 0x0401, and the repeated 0x0805 is returned
  // once. The 128-byte key loses 0x0806, because PSS with SHA-512 needs 64 + 64 + 2 = 130 bytes.
  // In TLS 1.3 a P-384 key is tied to 0x0503, whereas TLS 1.2 also lets it sign with 0x0403.
  for (const Case& c : {
           Case{"rsa 1.3",
                rsa2048,
                true,
                {0, 8, 0x04, 0x01, 0x08, 0x05, 0x08, 0x04, 0x08, 0x05},
                {0x0805, 0x0804}},
           Case{"rsa 1.2",
                rsa2048,
                false,
                {0, 6, 0x02, 0x01, 0x04, 0x03, 0x08, 0x06},
                {0x0201, 0x0806}},
           Case{"small rsa", rsa1024, true, {0, 4, 0x08, 0x06, 0x08, 0x04}, {0x0804}},
           Case{"p384 1.3", p384, true, {0, 4, 0x04, 0x03, 0x05, 0x03}, {0x0503}},
           Case{"p384 1.2", p384, false, {0, 4, 0x04, 0x03, 0x05, 0x03}, {0x0403, 0x0503}},
           Case{"short", rsa2048, false, {0, 4, 0x08, 0x04}, {}},
           Case{"odd", rsa2048, false, {0, 3, 0x08, 0x04, 0x08}, {}},
       }) {
    SCOPED_TRACE(c.name);
    std::array<std::uint16_t, 8> out;
    std::size_t n = tls::FilterSignatureSchemes(View(c.ext), c.key, c.tls13, out);
    // Only the first n slots were written. The rest of the array is uninitialized and must not be
    // compared.
    EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.begin() + n), c.want);
  }
}

TEST(TlsClientHello, KeySharesPsksAndProtocols) {
  // Shares: P-256 (65 bytes) then X25519 (32): the server's order wins.
  Bytes shares = {0, 4 + 65 + 4 + 32, 0x00, 0x17, 0, 65};
  // The key bytes are just zeros, which is enough because the choice rests on groups and lengths.
  // The list length is 4 + 65 + 4 + 32 = 105.
  shares.resize(shares.size() + 65);
  for (std::uint8_t b : {0x00, 0x1d, 0x00, 32})
    shares.push_back(b);
  shares.resize(shares.size() + 32);
  EXPECT_EQ(tls::KeyShareOverride(View(shares)), 0x001d);
  // Zero means no override. This share names X25519 but holds 2 bytes instead of 32.
  EXPECT_EQ(tls::KeyShareOverride(View(Bytes{0, 6, 0x00, 0x1d, 0, 2, 1, 2})), 0);
  EXPECT_EQ(tls::KeyShareOverride(View(Bytes{0, 6, 0x00, 0x1d, 0, 9, 1, 2})), 0);  // truncated
  EXPECT_EQ(tls::KeyShareOverride(View(Bytes{0, 4, 0x01, 0x00, 0, 0})), 0);        // none of ours

  // The first byte counts the modes that follow, and mode 1 is the one looked for. The last case
  // contains it but announces two modes and holds one, so it does not count.
  EXPECT_TRUE(tls::AnnouncesPskDheKe(View(Bytes{2, 0, 1})));
  EXPECT_FALSE(tls::AnnouncesPskDheKe(View(Bytes{1, 0})));
  EXPECT_FALSE(tls::AnnouncesPskDheKe(View(Bytes{2, 1})));

  // Each name follows its length byte: 9 + 3 + 4 = 16 bytes. The literal is split after \x03
  // because the a would be read as another hex digit.
  const std::string offered(
      "\x08http/1.1\x02h2\x03"
      "a\nb",
      16);
  tls::Bytes list(reinterpret_cast<const std::uint8_t*>(offered.data()), offered.size());
  // The server's preference decides, not the client's order: h2 wins although http/1.1 is offered
  // first. From offset 12 only the unknown name is left, and the result is empty.
  EXPECT_EQ(tls::SelectProtocol(list), "h2");
  EXPECT_EQ(tls::SelectProtocol(list.first(9)), "http/1.1");
  EXPECT_EQ(tls::SelectProtocol(list.subspan(12)), "");
  EXPECT_EQ(tls::OfferedProtocolsText(list), "[http/1.1 h2 a\\x0ab]");
  EXPECT_EQ(tls::OfferedProtocolsText(list.first(10)), "[http/1.1]");  // a cut name is dropped
}

// A self-signed P-256 certificate and its key in a temporary directory.
class CertFiles {
 public:
  CertFiles() {
    char tmpl[] = "/tmp/ostrel-tls-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a pointer to a literal.
    dir_ = mkdtemp(tmpl);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid for one day of real time. The clock that the tests move does not touch these dates.
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // The signature covers the fields set above, so signing comes last. Issuer equals subject and
    // the key is the certificate's own, which makes it self-signed.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(cert_path().c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(key_path().c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~CertFiles() { std::filesystem::remove_all(dir_); }
  std::string cert_path() const { return dir_ + "/cert.pem"; }
  std::string key_path() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
};

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// An OpenSSL client of one version against the server's context.
class Client {
 public:
  // Equal minimum and maximum pin the client to one version, so a handshake cannot quietly settle
  // on another.
  explicit Client(int version) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
  }
  ~Client() { SSL_CTX_free(ctx_); }
  SSL_CTX* ctx() { return ctx_; }

  struct Outcome {
    bool ok = false;
    bool reused = false;
    std::uint16_t suite = 0;
    SessionPtr session;  // with the ticket the server sent last
    // The first 16 bytes of a ticket name the key that sealed it, so equal names mean the same
    // key. The result is empty without a session or with a shorter ticket.
    std::string ticket_key_name() const {
      const unsigned char* t = nullptr;
      std::size_t len = 0;
      if (session)
        SSL_SESSION_get0_ticket(session.get(), &t, &len);
      return len >= 16 ? std::string(reinterpret_cast<const char*>(t), 16) : "";
    }
  };

  Outcome Connect(TlsSettings& server, SSL_SESSION* resume = nullptr) {
    SSL* c = SSL_new(ctx_);
    SSL* s = SSL_new(server.context().native_handle());
    BIO *cb = nullptr, *sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    // Each SSL takes over its end of the pair, used for both reading and writing, so the SSL_free
    // calls below release the buffers too.
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    if (resume != nullptr)
      SSL_set_session(c, resume);
    Outcome out;
    bool c_done = false, s_done = false;
    // Each side runs until it needs bytes from the other, so the two take turns. The cap of 20
    // rounds ends a handshake that can no longer finish.
    for (int i = 0; i < 20 && !(c_done && s_done); ++i) {
      if (!c_done)
        c_done = SSL_do_handshake(c) == 1;
      if (!s_done)
        s_done = SSL_do_handshake(s) == 1;
    }
    out.ok = c_done && s_done;
    if (out.ok) {
      // A TLS 1.3 ticket follows the handshake: read it.
      char byte;
      // No application data is sent, so the read fails as expected and its result is ignored. It
      // has to come before the session is fetched, or that session would lack the TLS 1.3 ticket.
      SSL_read(c, &byte, 1);
      out.reused = SSL_session_reused(c) == 1;
      out.suite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(c)));
      // Takes a reference of its own, so the session survives the SSL_free below and can be
      // offered in a later Connect.
      out.session.reset(SSL_get1_session(c));
    }
    // A session whose connection was not closed properly would be marked
    // unusable when freed.
    SSL_shutdown(c);
    // The error queue belongs to the thread. Entries left by the failed read could mislead later
    // calls on other connections.
    ERR_clear_error();
    SSL_free(c);
    SSL_free(s);
    return out;
  }

 private:
  SSL_CTX* ctx_;
};

TEST(TlsTickets, KeysRotateDailyAndTicketsOfDroppedKeysDoNotResume) {
  CertFiles files;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    const auto start = now;
    // The clock captures now by reference, so assigning to now moves the server's time without
    // reloading the settings.
    auto settings = TlsSettings::Load(files.cert_path(), files.key_path(),
                                      TlsEnvironment{.now = [&now] { return now; }});
    ASSERT_TRUE(settings) << settings.error().text();
    Client client(version);

    Client::Outcome a = client.Connect(**settings);
    ASSERT_TRUE(a.ok);
    ASSERT_FALSE(a.ticket_key_name().empty());
    EXPECT_TRUE(client.Connect(**settings, a.session.get()).reused);

    now = start + 25h;  // the key is a day old: the next ticket gets a new one
    Client::Outcome b = client.Connect(**settings);
    ASSERT_TRUE(b.ok);
    EXPECT_FALSE(b.reused);
    EXPECT_NE(b.ticket_key_name(), a.ticket_key_name());

    // The second key was made at hour 25 and is 23 hours old here, so it is still the current one
    // and seals the renewed ticket.
    now = start + 48h;  // the first key is older but not dropped: resumes, renewed
    Client::Outcome renewed = client.Connect(**settings, a.session.get());
    EXPECT_TRUE(renewed.reused);
    EXPECT_EQ(renewed.ticket_key_name(), b.ticket_key_name());

    now = start + 8 * 24h;  // the first key is eight days old: dropped
    // A ticket that cannot be opened does not fail the connection: the server falls back to a full
    // handshake, so ok is true and reused false.
    Client::Outcome late = client.Connect(**settings, a.session.get());
    EXPECT_TRUE(late.ok);
    EXPECT_FALSE(late.reused);
    EXPECT_TRUE(client.Connect(**settings, b.session.get()).reused);  // 6 days 23 hours
  }
}

// Shards share one store: handshakes on several threads while the clock
// moves, so keys are made and dropped under their feet.
TEST(TlsTickets, SharedByConcurrentHandshakes) {
  CertFiles files;
  std::atomic<std::int64_t> hours{1000};
  auto settings = TlsSettings::Load(
      files.cert_path(), files.key_path(), TlsEnvironment{.now = [&hours] {
        return std::chrono::steady_clock::time_point{} + std::chrono::hours(hours.load());
      }});
  ASSERT_TRUE(settings);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION, TLS1_3_VERSION}) {
    threads.emplace_back([&, version] {
      Client client(version);
      for (int i = 0; i < 15; ++i) {
        // Three threads of 15 rounds add 315 hours, about 13 days, enough for keys to be both
        // replaced and dropped during the run.
        hours += 7;
        Client::Outcome full = client.Connect(**settings);
        // Resumption is not demanded, because the other threads may move the clock past the key's
        // life between the two calls. Both handshakes must still succeed.
        if (!full.ok || !client.Connect(**settings, full.session.get()).ok)
          ++failures;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures, 0);
}

TEST(TlsSuites, ChachaLeadsWithoutAesInHardware) {
  CertFiles files;
  for (bool hardware : {true, false}) {
    SCOPED_TRACE(hardware);
    auto settings = TlsSettings::Load(files.cert_path(), files.key_path(),
                                      TlsEnvironment{.hardware_aes_gcm = hardware});
    ASSERT_TRUE(settings);
    Client tls12(TLS1_2_VERSION);
    // The client lists AES-GCM first, here and for TLS 1.3, so ChaCha20 can win only by the
    // server's own choice. Both suites use ECDSA to match the P-256 certificate.
    SSL_CTX_set_cipher_list(tls12.ctx(),
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305");
    EXPECT_EQ(tls12.Connect(**settings).suite, hardware ? 0xC02B : 0xCCA9);
    Client tls13(TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(tls13.ctx(), "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
    EXPECT_EQ(tls13.Connect(**settings).suite, hardware ? 0x1301 : 0x1303);
  }
}

}  // namespace
}  // namespace ostrel
