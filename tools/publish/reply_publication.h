#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "publish/distribution_reply_writer.h"
#include "publish/reply_signing.h"

namespace veltrano::tools {

// A reply as veltrano-publish writes it: described, signed, checked with the
// installer's own reader, and put in place so that caches notice the change.

// Sets the reply's "issued" to `now` and "expires" to `now` plus `validDays`
// (whole seconds, UTC) and signs it for `product` with every key, in order:
// installers require an expiry in a signed reply, and the signatures cover
// both. The release signatures are left as they are.
void signReply(ReplyDescription& description, const FileDigests& digests, std::string_view product,
               const std::vector<ReplySecretKey>& keys, int32_t validDays,
               std::chrono::system_clock::time_point now);

// Signs the release's own values for `product` (canonicalReleaseText) with
// every release key, in order, into "release-signatures".
void signRelease(ReplyDescription& description, const FileDigests& digests, std::string_view product,
                 const std::vector<ReplySecretKey>& releaseKeys);

// The reply's JSON, after checking that an installer reads it back as meant
// (with the keys' public keys when signed, and the release keys given) and
// that it is not above the size installers read; std::runtime_error
// otherwise, naming what to change.
std::string checkedReplyJson(const ReplyDescription& description, const FileDigests& digests,
                             std::string_view product, const std::vector<ReplySecretKey>& keys,
                             const std::vector<ReplyPublicKey>& releaseKeys = {});

// Writes a reply file atomically. A reply replacing one of the same size
// gets a modification time past the old one's, as nginx's entity tag is
// made of the two and caches revalidate with it.
void writeReplyFile(const std::filesystem::path& path, const std::string& json);

// What a published reply holds, to write it again (renew): the description
// and the digests as the installer reads them. Throws std::runtime_error for
// a reply the installer cannot read.
struct PublishedReply {
    ReplyDescription description;
    FileDigests digests;
};
PublishedReply readPublishedReply(const std::string& body);

}  // namespace veltrano::tools
