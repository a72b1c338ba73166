// Feeds arbitrary bytes, as each ClientHello field the server reads, to the
// readers behind its TLS choices. Beyond memory safety it checks that a
// chosen protocol lies inside the client's list and is one the server
// speaks, that filtered signature schemes are the key's own without repeats,
// and that a forced key-share group is one of the server's.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "server/tls_client_hello.h"

namespace {

void Check(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::tls;
  const Bytes in(data, size);
  const std::uint16_t legacy = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;

  for (std::optional<Bytes> ext : {std::optional<Bytes>(in), std::optional<Bytes>()}) {
    VersionOffer offer = ReadVersionOffer(ext, legacy);
    Check(!offer.none_usable || offer.highest == 0);
    Check(offer.highest == 0 || (offer.highest >= kTls10 && offer.highest <= kTls13));
    Check(OfferedVersionsText(ext, legacy).size() >= 3);
  }
  ClientLeadsWithoutAesGcm(in);

  for (KeyKind kind :
       {KeyKind::kRsa, KeyKind::kEcdsaP256, KeyKind::kEcdsaOther, KeyKind::kEd25519}) {
    const KeySchemes key = SchemesForKey(kind, size);
    for (bool tls13 : {false, true}) {
      std::array<std::uint16_t, 8> out;
      const std::size_t n = FilterSignatureSchemes(in, key, tls13, out);
      Check(n <= key.size);
      for (std::size_t i = 0; i < n; ++i) {
        Check(std::count(out.begin(), out.begin() + n, out[i]) == 1);
        Check(std::any_of(key.list.begin(), key.list.begin() + key.size,
                          [&](const KeySchemes::Scheme& s) { return s.code == out[i]; }));
      }
    }
  }

  if (std::uint16_t group = KeyShareOverride(in))
    Check(std::find(kGroups.begin(), kGroups.end(), group) != kGroups.end());
  AnnouncesPskDheKe(in);

  const std::string_view pick = SelectProtocol(in);
  if (!pick.empty()) {
    Check(pick == "h2" || pick == "http/1.1");
    Check(reinterpret_cast<const std::uint8_t*>(pick.data()) >= data &&
          reinterpret_cast<const std::uint8_t*>(pick.data()) + pick.size() <= data + size);
  }
  for (char c : OfferedProtocolsText(in))
    Check(c >= 0x20 && c < 0x7F);
  return 0;
}
