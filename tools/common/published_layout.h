#pragma once

#include <filesystem>
#include <string_view>

namespace veltrano::tools {

// The folder veltrano-publish fills and veltrano-serve and nginx serve:
//   PUBLISHED/replies/<product code>.json   the distribution reply of a product
//   PUBLISHED/files/<fileurl>               the installer files, by their path on the servers
//   PUBLISHED/staged/<product code>.json    a reply waiting for its files to
//                                           reach every mirror (served by neither)

// Whether a code from outside (a request's product header) may name a reply
// file: [a-z0-9_]+, so that it can never reach outside the replies folder.
// Which codes exist is the catalogue's matter (common/product_codes.h); a
// server answers a plain code it has no reply for as not published.
bool canNameReplyFile(std::string_view code);

std::filesystem::path repliesFolder(const std::filesystem::path& published);
std::filesystem::path filesFolder(const std::filesystem::path& published);
// Assumes canNameReplyFile(code).
std::filesystem::path replyPath(const std::filesystem::path& published, std::string_view code);
std::filesystem::path stagedReplyPath(const std::filesystem::path& published, std::string_view code);

// Throws std::invalid_argument unless the path can go into the reply unescaped
// and maps to a file below the files folder: it starts with '/', its segments
// are non-empty, not "." or "..", and made of A-Z a-z 0-9 . _ - ~ +.
void checkFileUrl(std::string_view fileUrl);
// Assumes checkFileUrl passed.
std::filesystem::path publishedFilePath(const std::filesystem::path& published, std::string_view fileUrl);

}  // namespace veltrano::tools
