#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/reply_signature.h"

namespace veltrano::tools {

// What the publisher says about a product's installer file.
struct ReplyDescription {
    std::string version;
    std::string fileUrl;
    std::string fileName;
    std::vector<std::string> servers;
    int32_t blockSize = 0;
    std::optional<std::string> issued{};    // RFC 3339: when it was signed
    std::optional<std::string> expires{};   // RFC 3339, when the reply has one
    std::vector<std::string> signatures{};  // base64, one per signing key; none: unsigned
    // base64, one per release key, over the release's own values: made when
    // the release is published, kept as they are when the reply is renewed.
    std::vector<std::string> releaseSignatures{};
};

// What is computed from the file's bytes.
struct FileDigests {
    int32_t fileSize = 0;
    std::string fileSha1;                  // of the whole file
    std::vector<std::string> blockHashes;  // one per block, block 0 first
    // The same by SHA-256; empty in a reply written before there were any.
    std::string fileSha256;
    std::vector<std::string> blockSha256s;
};

// Hashes the whole file and each block of blockSize bytes (the last one may be
// shorter), spreading the blocks over `threads` threads. Throws
// std::runtime_error for an empty file, a file above 2,147,483,647 bytes, a
// block size not above 0, or a file that cannot be read.
FileDigests hashInstallerFile(const std::filesystem::path& path, int32_t blockSize, unsigned threads);

// The values a signature for `product` covers, as the installer reads them
// back from distributionReplyJson. Refers to description and digests.
SignedReplyValues signedValuesOf(const ReplyDescription& description, const FileDigests& digests,
                                 std::string_view product);

// The distribution reply document: the keys the installer reads, digests in
// lowercase, sizes as JSON numbers; "sha256" and "sha256-parts" when the
// digests have them, "issued", "expires" and "release-signatures" when set. One signature goes
// into "signature"; several into "signatures", in order, and the first also
// into "signature", which installers that know no list read.
std::string distributionReplyJson(const ReplyDescription& description, const FileDigests& digests);

}  // namespace veltrano::tools
