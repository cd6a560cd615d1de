#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano::tools {

// The live replies a product had before, so that a bad release can be rolled
// back: PUBLISHED/history/<product code>/<number>.json, numbered upwards
// from 1, the newest with the highest number. Neither veltrano-serve nor
// nginx serves the folder. rolled-back.json there holds the reply the last
// rollback replaced; it is no step of the history.

// Replies kept per product: weeks of releases, and never a folder that grows
// without end.
inline constexpr std::size_t kKeptReplies = 10;

std::filesystem::path historyFolder(const std::filesystem::path& published, std::string_view code);

// Keeps the product's live reply, if there is one and it differs from
// `replacement`, before `replacement` goes live; then drops the oldest kept
// replies beyond kKeptReplies. Throws std::runtime_error when it cannot.
void keepReplacedReply(const std::filesystem::path& published, std::string_view code,
                       const std::string& replacement);

// The newest kept reply of the product; nothing when none is kept.
std::optional<std::filesystem::path> newestKeptReply(const std::filesystem::path& published,
                                                     std::string_view code);

// How many replies are kept for the product.
std::size_t keptReplyCount(const std::filesystem::path& published, std::string_view code);

}  // namespace veltrano::tools
