// The server's choices that depend on what a TLS client offers, read from
// the raw fields of its ClientHello: the versions, the cipher suites, the
// signature schemes, the key shares, the PSK modes and the application
// protocols. Each input is one field as the TLS engine hands it over (an
// extension's body, the suite list); no length in it is trusted. Nothing here
// allocates except the texts made for a refused handshake's log line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::tls {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kTls10 = 0x0301;
inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;

// Extension numbers read by the server.
inline constexpr unsigned kExtSignatureAlgorithms = 13;
inline constexpr unsigned kExtSupportedVersions = 43;
inline constexpr unsigned kExtPskKeyExchangeModes = 45;
inline constexpr unsigned kExtKeyShare = 51;

// What the client's versions allow. `supported_versions` is the extension's
// body, or nothing when the client sent none (then the legacy version field
// is the client's highest version).
struct VersionOffer {
  bool none_usable = false;   // well formed, and none of TLS 1.0 to 1.3 is there
  std::uint16_t highest = 0;  // the version the server will agree on; 0 when unknown
};
VersionOffer ReadVersionOffer(std::optional<Bytes> supported_versions,
                              std::uint16_t legacy_version);

// "[304 303]": the versions the client offered, in its order and in
// lower-case hexadecimal, for the log line of a refusal.
std::string OfferedVersionsText(std::optional<Bytes> supported_versions,
                                std::uint16_t legacy_version);

// A cipher suite the server knows: those it may choose and those it never
// chooses (SHA-256 based CBC, RC4).
struct SuiteInfo {
  std::uint16_t code;
  bool chosen;   // ever chosen by the server
  bool aes_gcm;  // AES-GCM, of any key exchange or version
  bool ecdhe;    // needs an ECDHE group in common (TLS 1.2 and below)
  bool ecdsa;    // signed with an ECDSA or Ed25519 key (else RSA), TLS 1.2 and below
  bool tls12;    // needs TLS 1.2
  bool tls13;    // a TLS 1.3 suite
};
const SuiteInfo* FindSuite(std::uint16_t code);

// Whether ChaCha20-Poly1305 should lead the server's order because of the
// client: the first suite of its list (two bytes each) that the server knows
// is not an AES-GCM suite.
bool ClientLeadsWithoutAesGcm(Bytes cipher_suites);

// The signature schemes a key can make, in no particular order; below TLS
// 1.3 all of them, in TLS 1.3 those marked so.
struct KeySchemes {
  struct Scheme {
    std::uint16_t code;
    bool tls13;
  };
  std::array<Scheme, 8> list{};
  std::size_t size = 0;
};
// kEcdsaOther: a curve that TLS 1.3 has no scheme for.
enum class KeyKind { kRsa, kEcdsaP256, kEcdsaP384, kEcdsaP521, kEcdsaOther, kEd25519 };
// `rsa_bytes` is the modulus size of an RSA key: each scheme needs room for
// its padding and digest.
KeySchemes SchemesForKey(KeyKind kind, std::size_t rsa_bytes);

// The client's signature_algorithms list filtered to the schemes the key can
// make in the version, in the client's order, into `out`; returns how many
// there are (at most out.size()). A malformed list gives 0.
std::size_t FilterSignatureSchemes(Bytes signature_algorithms, const KeySchemes& key, bool tls13,
                                   std::span<std::uint16_t> out);

// Key-exchange groups of the server, in its order.
inline constexpr std::array<std::uint16_t, 4> kGroups = {0x001d, 0x0017, 0x0018, 0x0019};

// The group whose key share a TLS 1.3 server must take when the engine's own
// choice (the first usable share in the client's order) would differ from
// the server's order: the first group of kGroups for which the client sent a
// share. 0 when the engine chooses right by itself.
std::uint16_t KeyShareOverride(Bytes key_share);

// Whether the psk_key_exchange_modes body lists psk_dhe_ke.
bool AnnouncesPskDheKe(Bytes psk_key_exchange_modes);

// The server's pick from the client's ALPN list (the extension's list of
// length-prefixed names): "h2", else "http/1.1"; empty when neither is there.
std::string_view SelectProtocol(Bytes protocols);

// "[spdy/3 foo]": the client's protocols for the log line of a refusal; bytes
// outside printable ASCII are written as \xNN so the line stays one line.
std::string OfferedProtocolsText(Bytes protocols);

}  // namespace ostrel::tls
