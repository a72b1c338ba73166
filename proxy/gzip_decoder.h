// Decoding of gzip-encoded backend bodies, with no I/O of its own: the
// caller reads compressed bytes into the decoder's input space and takes
// decoded bytes out. A body may hold several gzip members one after
// another, as concatenated gzip files do.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"

namespace ostrel {

class GzipDecoder {
 public:
  GzipDecoder() = default;
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Fails with "gzip: cannot initialise decoder".
  Result<void> Init();

  // Decoded bytes into `out` (not empty): the count, 0 when the decoder
  // needs more input, or the failure ("gzip: " and zlib's reason, or
  // "gzip: invalid data"), which every later call repeats.
  Result<std::size_t> Decode(std::span<char> out);

  // Where the next compressed bytes go, once Decode has returned 0; then
  // Filled with their count.
  std::span<char> InputSpace();
  void Filled(std::size_t n);

  // The compressed input has ended: fine between members, "unexpected EOF"
  // inside one.
  Result<void> Finish() const;

 private:
  static constexpr std::size_t kInputSize = 8192;

  z_stream zs_{};
  bool ready_ = false;
  std::unique_ptr<char[]> input_;
  bool member_started_ = false;
  bool member_done_ = false;
  bool out_full_ = false;  // inflate may hold more output
  std::optional<Error> failure_;
};

}  // namespace ostrel
