#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

// Ed25519 (libsodium's crypto_sign) keys and signatures of distribution replies.
using ReplyPublicKey = std::array<unsigned char, 32>;
using ReplySignature = std::array<unsigned char, 64>;

// Standard base64 with padding, the form of keys and signatures.
std::string base64Text(std::span<const unsigned char> bytes);

// Public keys as the VELTRANO_REPLY_KEYS build setting holds them: base64,
// separated by commas, blanks around each ignored. An empty text holds none.
// Throws std::invalid_argument naming an entry that is not base64 of 32 bytes.
std::vector<ReplyPublicKey> parseReplyKeys(std::string_view text);

// A reply's "signature" value; nothing unless it is base64 of 64 bytes.
std::optional<ReplySignature> parseReplySignature(std::string_view text);

// What a signature covers: everything the installer acts on, as its reader
// read it (a number and a string holding the same digits alike), and the
// product code the installer asked for.
struct SignedReplyValues {
    std::string_view product;
    std::string_view version;   // UTF-8, as in the reply
    std::string_view fileUrl;   // "fileurl"
    std::string_view fileName;  // "filename"
    int32_t fileSize = 0;
    int32_t blockSize = 0;
    std::string_view fileSha1;
    std::span<const std::string> servers;
    std::span<const std::string> blockHashes;
    std::optional<std::string_view> expires;
    // Only in replies of the second version of the text.
    std::optional<std::string_view> fileSha256;                // "sha256"
    std::optional<std::span<const std::string>> blockSha256s;  // "sha256-parts"
    std::optional<std::string_view> issued;
};

// The text a reply's signature is made over. Its first line names the format
// and its version; then one line per value in a fixed order, each value
// prefixed with its length in bytes, so that no two different replies give
// the same text:
//
//   veltrano-reply-signature 1\n   (2 when the reply has "sha256",
//                                    "sha256-parts" or "issued")
//   product <length>:<bytes>\n
//   version <length>:<bytes>\n
//   fileurl <length>:<bytes>\n
//   filename <length>:<bytes>\n
//   filesize <length>:<decimal>\n
//   sha1-block-size <length>:<decimal>\n
//   sha1 <length>:<bytes>\n
//   sha256 <length>:<bytes>\n     version 2, when the reply has "sha256"
//   servers <count>\n            then per server: <length>:<bytes>\n
//   sha1-parts <count>\n         then per digest: <length>:<bytes>\n
//   sha256-parts <count>\n       version 2, when the reply has "sha256-parts";
//                                then per digest: <length>:<bytes>\n
//   issued <length>:<bytes>\n     version 2, when the reply has "issued"
//   expires <length>:<bytes>\n   only when the reply has "expires"
//
// Lengths and counts are decimal without leading zeros; the numbers are
// decimal with a '-' when negative. A reply without the newer values gives
// the first version's text exactly, so replies signed before keep verifying.
std::string canonicalReplyText(const SignedReplyValues& values);

// The text a release signature is made over: the release's own values
// alone, which stay the same while the reply is renewed and its mirrors
// change. The same form as above:
//
//   veltrano-release-signature 1\n
//   product, version, fileurl, filename, filesize, sha1-block-size, sha1
//   sha256                       when the reply has "sha256"
//   sha1-parts <count> ...
//   sha256-parts <count> ...     when the reply has "sha256-parts"
std::string canonicalReleaseText(const SignedReplyValues& values);

// Whether `signature` is key's over `text`.
bool signatureMatches(std::string_view text, const ReplySignature& signature, const ReplyPublicKey& key);

}  // namespace veltrano
