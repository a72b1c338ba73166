// StaticDirHandler: serves the files of one local directory, read-only, with
// index pages, directory listings, conditional requests and byte ranges.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "http/request_handler.h"

namespace ostrel {

class MediaTypeTable;
struct OpenedFile;

class StaticDirHandler : public RequestHandler {
 public:
  // `dir` is used as configured; a relative directory is resolved against
  // the working directory at each request. Media types come from the
  // process-wide table (or from `media_types`, which must outlive the handler).
  explicit StaticDirHandler(std::string dir, const MediaTypeTable* media_types = nullptr);

  asio::awaitable<void> Serve(Request& request, ResponseWriter& writer) override;

  const std::string& dir() const { return dir_; }

 private:
  const MediaTypeTable& MediaTypes() const;
  asio::awaitable<void> ServeDirectory(const Request& request, ResponseWriter& w, OpenedFile& dir);
  asio::awaitable<void> ServeContent(const Request& request, ResponseWriter& w, OpenedFile& file);

  const std::string dir_;
  const MediaTypeTable* const media_types_;
};

}  // namespace ostrel
