// The header rules of the reverse proxy: the outbound copy of a client's
// request, hop-by-hop and forwarding headers, upgrade types, and the checks
// of a backend's protocol switch.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/header_map.h"
#include "http/header_name_set.h"
#include "http/request.h"
#include "proxy/outbound_request.h"

namespace ostrel {

// Headers that concern one connection only and are never passed on.
inline constexpr std::array<std::string_view, 9> HopByHopHeaders = {"Connection",
                                                                    "Proxy-Connection",
                                                                    "Keep-Alive",
                                                                    "Proxy-Authenticate",
                                                                    "Proxy-Authorization",
                                                                    "Te",
                                                                    "Trailer",
                                                                    "Transfer-Encoding",
                                                                    "Upgrade"};

// Headers that tell a backend about the client; removed, and none are added.
inline constexpr std::array<std::string_view, 4> ForwardingHeaders = {
    "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"};

// The protocol a header map asks to switch to: the first "Upgrade" value,
// whole, when a "Connection" value lists "Upgrade"; otherwise empty.
std::string_view UpgradeType(const HeaderMap& header);

// Whether every byte of an upgrade type is printable ASCII (0x20 to 0x7E).
bool IsPrintableAscii(std::string_view s);

// The fields of a message that only concern its own connection: those its
// "Connection" values name, and HopByHopHeaders. Built once per message, so
// that removing them is one pass over the fields however many names the
// message lists.
class ConnectionFields {
 public:
  // Keeps views into `header`'s values.
  explicit ConnectionFields(const HeaderMap& header);
  bool Contains(std::string_view name) const;
  const HeaderNameSet& named() const { return named_; }

 private:
  HeaderNameSet named_;
};

// Whether `name` is one of HopByHopHeaders (in any letter case).
bool IsHopByHop(std::string_view name);

// Removes the ConnectionFields of `header` from it, in one pass.
void RemoveConnectionFields(HeaderMap& header);

// Builds the copy of `in` that goes to the backend. Views in `out` point
// into `in` and `query_storage`; both must outlive the exchange. Fails when
// the client asks to switch to a protocol with unprintable bytes.
Result<void> BuildOutboundRequest(const Request& in, OutboundRequest& out,
                                  std::string& query_storage);

// Checks a backend's 101 answer: the protocol it switched to (`offered`)
// against the one requested, and whether the connection can carry it.
Result<void> CheckProtocolSwitch(std::string_view requested, std::string_view offered,
                                 bool has_stream);

}  // namespace ostrel
