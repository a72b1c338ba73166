#include "proxy/request_head.h"

#include <algorithm>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "http/http1_head.h"
#include "http/request.h"
#include "http/request_syntax.h"

namespace ostrel {
namespace {

// The comparison is exact in case and relies on the canonical spelling of the names in the map.
bool IsExcludedField(std::string_view name) {
  // The transport writes these itself.
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

// Field pointers sorted by name (stable: the values of one name keep their
// order). Filled and used without a suspension in between, so one scratch
// vector per thread serves every request and no request allocates one.
std::vector<const HeaderMap::Field*>& SortedFields(const HeaderMap& header, bool skip_excluded) {
  // A further call on the same thread refills this vector, so the result must be used up first.
  // The pointers hold only while the header stays unchanged.
  thread_local std::vector<const HeaderMap::Field*> scratch;
  SortFields(header, scratch);
  if (skip_excluded)
    std::erase_if(scratch, [](const HeaderMap::Field* f) { return IsExcludedField(f->name); });
  return scratch;
}

}  // namespace

BodyFraming ChooseBodyFraming(const OutboundRequest& req) {
  if (req.body != nullptr) {
    // A negative length means that the size is unknown. A body reader with length zero still gets
    // a Content-Length.
    return req.content_length < 0 ? BodyFraming::kChunked : BodyFraming::kContentLength;
  }
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    return BodyFraming::kEmptyLength;
  }
  return BodyFraming::kNone;
}

bool ProbesOpenEndedBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "PROPFIND" || method == "SEARCH";
}

bool WantsTransportGzip(const OutboundRequest& req) {
  // A field that is present with an empty value counts as absent here.
  return req.header.Get("Accept-Encoding").empty() && req.header.Get("Range").empty() &&
         req.method != "HEAD";
}

Result<void> AppendRequestHead(std::string& out, const OutboundRequest& req,
                               std::string_view host_value, BodyFraming framing, bool add_gzip) {
  for (const HeaderMap::Field& f : req.header.fields()) {
    if (!IsToken(f.name)) {
      std::string text = "http: invalid header field name ";
      AppendQuoted(text, f.name);
      return Error(std::move(text));
    }
  }

  // The query goes out as it came; both front readers refuse one that
  // would break the request line, and so does this last line of defence.
  if (!IsTargetText(req.raw_query)) {
    std::string text = "http: invalid byte in request query ";
    AppendQuoted(text, req.raw_query);
    return Error(std::move(text));
  }

  // Request line.
  out.append(req.method.empty() ? std::string_view("GET") : req.method);
  out.push_back(' ');
  std::size_t target_start = out.size();
  if (!req.raw_path.empty() && IsValidEscapedPath(req.raw_path, req.path)) {
    out.append(req.raw_path);
  } else {
    AppendEscapedPath(out, req.path);
  }
  if (out.size() == target_start)
    out.push_back('/');
  if (!req.raw_query.empty()) {
    out.push_back('?');
    out.append(req.raw_query);
  }
  out.append(" HTTP/1.1\r\nHost: ");
  out.append(host_value);
  out.append("\r\n");

  // User-Agent: present with an empty value means none at all.
  if (const HeaderMap::Field* ua = req.header.Find("User-Agent"); ua != nullptr) {
    if (!ua->value.empty())
      AppendFieldLine(out, "User-Agent", ua->value);
  }

  // Framing.
  if (req.close && !HasToken(req.header.Get("Connection"), "close")) {
    out.append("Connection: close\r\n");
  }
  switch (framing) {
    case BodyFraming::kNone:
      break;
    case BodyFraming::kEmptyLength:
      out.append("Content-Length: 0\r\n");
      break;
    case BodyFraming::kContentLength:
      out.append("Content-Length: ");
      AppendDecimal(out, req.content_length);
      out.append("\r\n");
      break;
    case BodyFraming::kChunked:
      out.append("Transfer-Encoding: chunked\r\n");
      break;
  }
  if (!req.trailer_names.empty()) {
    std::vector<std::string> names;
    names.reserve(req.trailer_names.size());
    for (const std::string& n : req.trailer_names)
      names.push_back(CanonicalHeaderKey(n));
    std::sort(names.begin(), names.end());
    out.append("Trailer: ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0)
        out.push_back(',');
      out.append(names[i]);
    }
    out.append("\r\n");
  }

  // Every other field, names in ascending byte order.
  std::vector<const HeaderMap::Field*>& sorted = SortedFields(req.header, true);
  for (const HeaderMap::Field* f : sorted)
    AppendFieldLine(out, f->name, f->value);
  ReleaseGrownScratch(sorted, kKeptSortScratch);
  if (add_gzip)
    out.append("Accept-Encoding: gzip\r\n");
  out.append("\r\n");
  return {};
}

void AppendLastChunk(std::string& out, const HeaderMap* trailers) {
  out.append("0\r\n");
  if (trailers != nullptr) {
    std::vector<const HeaderMap::Field*>& sorted = SortedFields(*trailers, false);
    for (const HeaderMap::Field* f : sorted) {
      if (IsToken(f->name))
        AppendFieldLine(out, f->name, f->value);
    }
    ReleaseGrownScratch(sorted, kKeptSortScratch);
  }
  out.append("\r\n");
}

}  // namespace ostrel
