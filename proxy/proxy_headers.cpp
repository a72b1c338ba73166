#include "proxy/proxy_headers.h"

#include "base/quote.h"
#include "base/strings.h"
#include "proxy/query_clean.h"

namespace ostrel {

std::string_view UpgradeType(const HeaderMap& header) {
  bool upgrade = false;
  header.ForEachValue("Connection",
                      [&](std::string_view v) { upgrade = upgrade || HasToken(v, "Upgrade"); });
  return upgrade ? header.Get("Upgrade") : std::string_view();
}

bool IsPrintableAscii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E)
      return false;
  }
  return true;
}

namespace {

template <std::size_t N>
bool IsOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (EqualFoldAscii(name, n))
      return true;
  }
  return false;
}

}  // namespace

ConnectionFields::ConnectionFields(const HeaderMap& header) {
  header.ForEachValue("Connection", [&](std::string_view v) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view element = TrimSet(v.substr(0, comma), " \t\r\n");
      // Moving v on leaves element intact, as both are views of the same bytes. The value "close,
      // X-A,," yields "close" and "X-A"; its empty pieces are skipped.
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (!element.empty())
        named_.Insert(element);
    }
  });
}

bool IsHopByHop(std::string_view name) {
  // Most names are ruled out by their length alone.
  auto is = [&](std::string_view known) { return EqualFoldAscii(name, known); };
  switch (name.size()) {
    case 2:
      return is("Te");
    case 7:
      return is("Trailer") || is("Upgrade");
    case 10:
      return is("Connection") || is("Keep-Alive");
    case 16:
      return is("Proxy-Connection");
    case 17:
      return is("Transfer-Encoding");
    case 18:
      return is("Proxy-Authenticate");
    case 19:
      return is("Proxy-Authorization");
    default:
      return false;
  }
}

bool ConnectionFields::Contains(std::string_view name) const {
  return IsHopByHop(name) || (!named_.empty() && named_.Contains(name));
}

void RemoveConnectionFields(HeaderMap& header) {
  ConnectionFields drop(header);
  header.DelIf([&](std::string_view name) { return drop.Contains(name); });
}

Result<void> BuildOutboundRequest(const Request& in, OutboundRequest& out,
                                  std::string& query_storage) {
  out.method = in.method;
  out.path = in.url.path;
  out.raw_path = in.url.raw_path;
  out.host = in.host;
  out.url_host = in.host;
  out.trailer_names = in.trailer_names;
  // The trailer fields arrive on the inbound request after its body; the
  // backend gets an empty trailer section.
  out.trailer_values = nullptr;
  if (in.content_length == 0) {
    // No body at all, so that the request may be sent again.
    out.body = nullptr;
    out.content_length = 0;
  } else {
    // Reached for a positive length and for a negative one, which ChooseBodyFraming treats as
    // open-ended and sends chunked when there is a body.
    out.body = in.body;
    out.content_length = in.content_length;
  }
  out.proto_major = in.proto_major;
  out.proto_minor = in.proto_minor;
  out.close = false;
  out.context = in.context;

  std::string_view upgrade = UpgradeType(in.header);
  // An empty type means no upgrade and passes. A failure returns before out.header is touched,
  // though the members above are already set.
  if (!IsPrintableAscii(upgrade)) {
    std::string text = "client tried to switch to invalid protocol ";
    AppendQuoted(text, upgrade);
    return Error(std::move(text));
  }
  // The copy: end-to-end fields only, forwarding fields left out too.
  out.header.Clear();
  {
    ConnectionFields drop(in.header);
    for (const HeaderMap::Field& f : in.header.fields()) {
      if (!drop.Contains(f.name) && !IsOneOf(f.name, ForwardingHeaders))
        out.header.AddCanonical(f.name, f.value);
    }
  }

  // The loop above dropped Te as hop-by-hop. Only this one token is put back, so "gzip, trailers"
  // goes out as "trailers".
  bool te_trailers = false;
  in.header.ForEachValue(
      "Te", [&](std::string_view v) { te_trailers = te_trailers || HasToken(v, "trailers"); });
  if (te_trailers)
    out.header.SetCanonical("Te", "trailers");

  // Both fields were filtered out above and are written anew for the backend connection, without
  // the client's other Connection tokens.
  if (!upgrade.empty()) {
    out.header.SetCanonical("Connection", "Upgrade");
    out.header.SetCanonical("Upgrade", upgrade);
  }
  out.raw_query = CleanQuery(in.url.raw_query, query_storage);
  // The empty value stands for no User-Agent: AppendRequestHead writes no line for it.
  if (!out.header.Has("User-Agent"))
    out.header.SetCanonical("User-Agent", "");
  return {};
}

Result<void> CheckProtocolSwitch(std::string_view requested, std::string_view offered,
                                 bool has_stream) {
  if (!IsPrintableAscii(offered)) {
    std::string text = "backend tried to switch to invalid protocol ";
    AppendQuoted(text, offered);
    return Error(std::move(text));
  }
  // Case does not matter, so "WebSocket" answers a request for "websocket". An empty offer passes
  // the test above but fails here when a type was requested.
  if (!EqualFoldAscii(requested, offered)) {
    std::string text = "backend tried to switch protocol ";
    AppendQuoted(text, offered);
    text += " when ";
    AppendQuoted(text, requested);
    text += " was requested";
    return Error(std::move(text));
  }
  if (!has_stream) {
    return Error("internal error: 101 switching protocols response with non-writable body");
  }
  return {};
}

}  // namespace ostrel
