#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

// Largest reply accepted: ten times what the largest legitimate reply needs
// (a file of 2 GiB in blocks of 1 MiB: 2,048 digests, about 100 KB), so a
// 2 GiB file may be cut into blocks down to 128 KiB.
inline constexpr std::size_t kMaxDistributionReplyBytes = std::size_t{1} << 20;
// Most JSON values (keys included) a reply may hold, and deepest nesting.
// The largest legitimate reply (a 2 GiB file in 128 KiB blocks) holds about
// 16,500 values; a reply of 1 MiB has room for at most about 24,000 digests.
// A real reply is two levels deep.
inline constexpr std::size_t kMaxReplyValues = std::size_t{1} << 15;
inline constexpr int kMaxReplyNesting = 64;

// What the installer reads of a reply: the first occurrence of each top-level
// key it knows, as a property tree holds it. A scalar is its text (a number
// as written, true, false and null as those words), an object or array an
// empty text. For the list keys, an object or array gives the texts of its
// direct elements in order (an element that is itself an object or array
// gives an empty text; element keys are ignored), a scalar an empty list. A
// key that is absent stays empty (nullopt).
struct ReplyDocument {
    std::optional<std::string> messageError;  // "X-Message-Error"
    std::optional<std::string> version;
    std::optional<std::string> fileUrl;     // "fileurl"
    std::optional<std::string> fileName;    // "filename"
    std::optional<std::string> fileSize;    // "filesize"
    std::optional<std::string> blockSize;   // "sha1-block-size"
    std::optional<std::string> fileSha1;    // "sha1"
    std::optional<std::string> fileSha256;  // "sha256"
    std::optional<std::string> issued;
    std::optional<std::string> expires;
    std::optional<std::string> signature;                // one signature
    std::optional<std::vector<std::string>> signatures;  // several, for a key rotation
    std::optional<std::vector<std::string>> servers;
    std::optional<std::vector<std::string>> blockHashes;   // "sha1-parts"
    std::optional<std::vector<std::string>> blockSha256s;  // "sha256-parts"
    // Made with a release key over the release's own values alone.
    std::optional<std::vector<std::string>> releaseSignatures;  // "release-signatures"
};

// Reads a reply body: one JSON object (UTF-8, a byte order mark allowed), of
// at most kMaxDistributionReplyBytes, kMaxReplyValues values and
// kMaxReplyNesting levels. Only what ReplyDocument keeps is stored, so the
// memory a body costs stays near its own size whatever it holds. Throws
// std::runtime_error ("distribution reply: ...") when the body is not such
// an object.
ReplyDocument readReplyDocument(std::string_view body);

}  // namespace veltrano
