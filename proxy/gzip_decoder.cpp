/*
 * Decodes gzip data through zlib, one input block at a time. After Init the caller alternates
 * between Decode, until it returns 0, and a refill through InputSpace and Filled; Finish then
 * judges whether the input stopped at a proper place. The member flags that Decode maintains are
 * what Finish relies on.
 */
#include "proxy/gzip_decoder.h"

#include <algorithm>
#include <string>

namespace ostrel {

GzipDecoder::~GzipDecoder() {
  if (ready_)
    inflateEnd(&zs_);
}

Result<void> GzipDecoder::Init() {
  input_.reset(new char[kInputSize]);
  // 16 + window bits: a gzip wrapper, not zlib's.
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK)
    return Error("gzip: cannot initialise decoder");
  ready_ = true;
  return {};
}

Result<std::size_t> GzipDecoder::Decode(std::span<char> out) {
  if (failure_)
    return *failure_;
  while (zs_.avail_in > 0 || out_full_) {
    // The reset waits until more input is there, so a body that stops after a complete member
    // still counts as finished.
    if (member_done_) {
      // Another member follows.
      inflateReset(&zs_);
      member_done_ = false;
    }
    member_started_ = true;
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    uInt in_before = zs_.avail_in;
    uInt out_before = zs_.avail_out;
    int ret = inflate(&zs_, Z_NO_FLUSH);
    std::size_t produced = out_before - zs_.avail_out;
    out_full_ = zs_.avail_out == 0;
    if (ret == Z_STREAM_END) {
      member_started_ = false;
      member_done_ = true;
      out_full_ = false;
    } else if (ret == Z_BUF_ERROR) {
      // zlib could make no progress, which is not fatal. If the previous call filled the output
      // exactly and no input is left, this clears out_full_ and Decode returns 0.
      out_full_ = false;
    } else if (ret != Z_OK) {
      failure_ = Error(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data"));
      return *failure_;
    }
    if (produced > 0)
      return produced;
    // Nothing came out: the input must at least have moved on.
    if (zs_.avail_in > 0 && ret != Z_STREAM_END && zs_.avail_in == in_before) {
      failure_ = Error("gzip: invalid data");
      return *failure_;
    }
  }
  return std::size_t{0};
}

std::span<char> GzipDecoder::InputSpace() {
  return {input_.get(), kInputSize};
}

void GzipDecoder::Filled(std::size_t n) {
  zs_.next_in = reinterpret_cast<Bytef*>(input_.get());
  zs_.avail_in = static_cast<uInt>(std::min(n, kInputSize));
}

Result<void> GzipDecoder::Finish() const {
  if (member_started_)
    return Error("unexpected EOF");
  return {};
}

}  // namespace ostrel
