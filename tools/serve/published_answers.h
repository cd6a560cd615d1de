#pragma once

#include <filesystem>

#include "serve/http_answer.h"
#include "serve/http_request_head.h"

namespace veltrano::tools {

// How veltrano-serve answers from a folder published by veltrano-publish:
//   GET /program_downloader.php, GET /distr/info  the reply of the product the
//       "product:" header names, with Vary: product and Cache-Control:
//       no-cache (caches must keep one reply per product and revalidate it)
//   GET /PATH  the file below files/, whole or one byte range, with a long
//       cache lifetime (a new version gets a new path)
// Both carry an ETag and Last-Modified and answer conditional requests; HEAD
// is answered like GET without the body.
class PublishedAnswers {
public:
    // `published` must exist; it may be reached through symbolic links.
    explicit PublishedAnswers(const std::filesystem::path& published);

    HttpAnswer answer(const RequestHead& request) const;

private:
    HttpAnswer answerReply(const RequestHead& request) const;
    HttpAnswer answerFile(const RequestHead& request, const std::string& path) const;

    std::filesystem::path replies_;
    std::filesystem::path files_;
};

}  // namespace veltrano::tools
