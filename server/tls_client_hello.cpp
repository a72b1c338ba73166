/*
 * Walks the raw fields with one small cursor class and turns them into plain values the handshake
 * code can act on. A field that does not parse gives a neutral result (zero, false, an empty view
 * or the default offer) rather than an error, though the loops over suites and protocol names keep
 * what came before a cut-off entry. The suite table answers lookups by code, and the scheme list
 * built from the key is the input for filtering the client's signature algorithms. No state is
 * kept between calls.
 */
#include "server/tls_client_hello.h"

#include <algorithm>

namespace ostrel::tls {
namespace {

// A cursor over one field; every read checks the bytes are there.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(b) {}
  bool empty() const { return b_.empty(); }
  bool U8(unsigned& v) {
    if (b_.empty())
      return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(unsigned& v) {
    if (b_.size() < 2)
      return false;
    // Network byte order: 03 then 04 gives 0x0304.
    v = (unsigned{b_[0]} << 8) | b_[1];
    b_ = b_.subspan(2);
    return true;
  }
  // A vector with a one- or two-byte length in front.
  bool Vector(unsigned length_bytes, Bytes& out) {
    unsigned n = 0;
    // A length larger than what remains fails after the length itself was consumed, so a caller
    // must stop at the first failure and not go on with this reader. `out` is then left as it was.
    // A length of zero succeeds with an empty `out`.
    if (!(length_bytes == 1 ? U8(n) : U16(n)) || n > b_.size())
      return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }

 private:
  Bytes b_;
};

// The body of supported_versions: a one-byte length, then two-byte versions.
bool VersionList(Bytes body, Bytes& list) {
  Reader r(body);
  // The vector must fill the body exactly and hold whole versions: 04 03 04 03 03 passes, while 03
  // 03 04 03 fails on its odd length.
  return r.Vector(1, list) && r.empty() && !list.empty() && list.size() % 2 == 0;
}

// Codes are unique, so the order of rows carries no preference. TLS 1.3 rows leave ecdhe and ecdsa
// false because those suites name neither a key exchange nor a signature.
constexpr SuiteInfo kSuites[] = {
    // code, chosen, aes_gcm, ecdhe, ecdsa, tls12, tls13
    {0xC02B, true, true, true, true, true, false},
    {0xC02F, true, true, true, false, true, false},
    {0xC02C, true, true, true, true, true, false},
    {0xC030, true, true, true, false, true, false},
    {0xCCA9, true, false, true, true, true, false},
    {0xCCA8, true, false, true, false, true, false},
    {0xC009, true, false, true, true, false, false},
    {0xC013, true, false, true, false, false, false},
    {0xC00A, true, false, true, true, false, false},
    {0xC014, true, false, true, false, false, false},
    {0x009C, true, true, false, false, true, false},
    {0x009D, true, true, false, false, true, false},
    {0x002F, true, false, false, false, false, false},
    {0x0035, true, false, false, false, false, false},
    {0xC012, true, false, true, false, false, false},
    {0x000A, true, false, false, false, false, false},
    {0x1301, true, true, false, false, false, true},
    {0x1302, true, true, false, false, false, true},
    {0x1303, true, false, false, false, false, true},
    // Known but never chosen: SHA-256 based CBC and RC4.
    {0xC023, false, false, true, true, true, false},
    {0xC027, false, false, true, false, true, false},
    {0x003C, false, false, false, false, true, false},
    {0xC007, false, false, true, true, false, false},
    {0xC011, false, false, true, false, false, false},
    {0x0005, false, false, false, false, false, false},
};

void AppendHex(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  // Digits come out lowest first and are reversed below: 0x304 is stored as 4, 0, 3. Testing at
  // the end makes zero print as "0" instead of nothing.
  do {
    buf[n++] = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0)
    out += buf[--n];
}

}  // namespace

VersionOffer ReadVersionOffer(std::optional<Bytes> supported_versions,
                              std::uint16_t legacy_version) {
  VersionOffer offer;
  if (!supported_versions) {
    // The legacy field names the client's highest version; anything from TLS
    // 1.0 up can be met, at most with TLS 1.2.
    if (legacy_version < kTls10)
      offer.none_usable = true;
    else
      offer.highest = std::min(legacy_version, kTls12);
    return offer;
  }
  Bytes list;
  if (!VersionList(*supported_versions, list))
    return offer;  // malformed: the engine refuses it in its own words
  Reader r(list);
  for (unsigned v = 0; r.U16(v);) {
    // The upper bound matters as much as the lower: clients mix in reserved values such as 0x0a0a,
    // which would otherwise win the maximum. From 0a0a 0304 0303 the result is 0x0304.
    if (v >= kTls10 && v <= kTls13)
      offer.highest = std::max(offer.highest, static_cast<std::uint16_t>(v));
  }
  offer.none_usable = offer.highest == 0;
  return offer;
}

std::string OfferedVersionsText(std::optional<Bytes> supported_versions,
                                std::uint16_t legacy_version) {
  std::string text = "[";
  Bytes list;
  // A malformed list is shown as if it were absent, by the legacy version.
  if (supported_versions && VersionList(*supported_versions, list)) {
    Reader r(list);
    for (unsigned v = 0; r.U16(v);) {
      if (text.size() > 1)
        text += ' ';
      AppendHex(text, v);
    }
  } else {
    AppendHex(text, legacy_version);
  }
  text += ']';
  return text;
}

const SuiteInfo* FindSuite(std::uint16_t code) {
  for (const SuiteInfo& s : kSuites) {
    if (s.code == code)
      return &s;
  }
  return nullptr;
}

bool ClientLeadsWithoutAesGcm(Bytes cipher_suites) {
  Reader r(cipher_suites);
  for (unsigned code = 0; r.U16(code);) {
    // Unknown codes are skipped, so a reserved value in front does not decide. Suites the server
    // never chooses do count: a list led by 0xC023 gives true, one led by 0x1301 false.
    if (const SuiteInfo* s = FindSuite(static_cast<std::uint16_t>(code)))
      return !s->aes_gcm;
  }
  return false;
}

KeySchemes SchemesForKey(KeyKind kind, std::size_t rsa_bytes) {
  struct Entry {
    std::uint16_t code;
    bool tls13;
    std::size_t min_rsa_bytes;
  };
  // RSA-PSS needs twice the digest plus two bytes; PKCS #1 v1.5 the
  // DigestInfo (19 bytes of prefix, 15 for SHA-1) plus 11.
  static constexpr Entry kRsa[] = {{0x0804, true, 66},  {0x0805, true, 98},  {0x0806, true, 130},
                                   {0x0401, false, 62}, {0x0501, false, 78}, {0x0601, false, 94},
                                   {0x0201, false, 46}};
  KeySchemes out;
  // There is no bounds check here: the longest case, RSA, adds seven entries to an array of eight.
  // More schemes need a larger array.
  auto add = [&out](std::uint16_t code, bool tls13) { out.list[out.size++] = {code, tls13}; };
  switch (kind) {
    case KeyKind::kRsa:
      // A 1024-bit key has 128 bytes, so it loses only 0x0806, which needs 130.
      for (const Entry& e : kRsa) {
        if (rsa_bytes >= e.min_rsa_bytes)
          add(e.code, e.tls13);
      }
      break;
    case KeyKind::kEcdsaP256:
    case KeyKind::kEcdsaP384:
    case KeyKind::kEcdsaP521:
    case KeyKind::kEcdsaOther:
      // TLS 1.3 ties the digest to the curve; below it any digest goes.
      add(0x0403, kind == KeyKind::kEcdsaP256);
      add(0x0503, kind == KeyKind::kEcdsaP384);
      add(0x0603, kind == KeyKind::kEcdsaP521);
      add(0x0203, false);
      break;
    case KeyKind::kEd25519:
      add(0x0807, true);
      break;
  }
  return out;
}

std::size_t FilterSignatureSchemes(Bytes signature_algorithms, const KeySchemes& key, bool tls13,
                                   std::span<std::uint16_t> out) {
  Reader r(signature_algorithms);
  Bytes list;
  if (!r.Vector(2, list) || !r.empty() || list.size() % 2 != 0)
    return 0;
  std::size_t n = 0;
  Reader schemes(list);
  // The room in `out` is tested before the next code is read, so a long client list cannot write
  // past its end.
  for (unsigned code = 0; n < out.size() && schemes.U16(code);) {
    for (std::size_t i = 0; i < key.size; ++i) {
      const KeySchemes::Scheme& s = key.list[i];
      // The search through what is already written drops repeats, so a client cannot fill `out`
      // with one scheme. With a P-256 key in TLS 1.3, the list 0403 0503 0403 yields just 0403.
      if (s.code == code && (s.tls13 || !tls13) &&
          std::find(out.begin(), out.begin() + n, s.code) == out.begin() + n) {
        out[n++] = s.code;
        break;
      }
    }
  }
  return n;
}

std::uint16_t KeyShareOverride(Bytes key_share) {
  Reader r(key_share);
  Bytes shares;
  if (!r.Vector(2, shares) || !r.empty())
    return 0;
  Reader entries(shares);
  std::size_t first = kGroups.size();  // the engine's pick, as an index into kGroups
  std::size_t best = kGroups.size();
  for (unsigned group = 0; entries.U16(group);) {
    Bytes key;
    // One share cut short discards the whole result, including the groups already seen.
    if (!entries.Vector(2, key))
      return 0;
    auto it = std::find(kGroups.begin(), kGroups.end(), group);
    if (it == kGroups.end())
      continue;
    std::size_t index = static_cast<std::size_t>(it - kGroups.begin());
    if (first == kGroups.size())
      first = index;
    best = std::min(best, index);
  }
  // Shares for 0x0017 then 0x001d give first 1 and best 0, so 0x001d is returned. With no known
  // group both still equal kGroups.size(), which gives 0 and keeps the index in range.
  return best != first ? kGroups[best] : 0;
}

bool AnnouncesPskDheKe(Bytes psk_key_exchange_modes) {
  Reader r(psk_key_exchange_modes);
  Bytes modes;
  if (!r.Vector(1, modes) || !r.empty())
    return false;
  return std::find(modes.begin(), modes.end(), std::uint8_t{1}) != modes.end();
}

std::string_view SelectProtocol(Bytes protocols) {
  static constexpr std::string_view kOrder[] = {"h2", "http/1.1"};
  for (std::string_view want : kOrder) {
    // The client's list is read afresh for each wanted name, which puts the server's order above
    // the client's: "http/1.1", "h2" still gives "h2".
    Reader r(protocols);
    for (Bytes name; r.Vector(1, name);) {
      std::string_view s(reinterpret_cast<const char*>(name.data()), name.size());
      // The view returned points into `protocols`, not into kOrder, so it lives only as long as
      // the client's bytes do.
      if (s == want)
        return s;
    }
  }
  return {};
}

std::string OfferedProtocolsText(Bytes protocols) {
  std::string text = "[";
  Reader r(protocols);
  // A flag rather than the text's length, since an empty name adds no characters yet still needs
  // its separator.
  bool first = true;
  for (Bytes name; r.Vector(1, name);) {
    if (!first)
      text += ' ';
    first = false;
    for (std::uint8_t c : name) {
      if (c >= 0x20 && c < 0x7F) {
        text += static_cast<char>(c);
      } else {
        text += "\\x";
        // AppendHex writes no leading zeros; this pads byte 0x0A to \x0a.
        if (c < 0x10)
          text += '0';
        AppendHex(text, c);
      }
    }
  }
  text += ']';
  return text;
}

}  // namespace ostrel::tls
