#include "publish/reply_publication.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/atomic_file.h"
#include "exchange/distribution_info.h"
#include "exchange/utc_time.h"

namespace veltrano::tools {

namespace fs = std::filesystem;

namespace {

// The installer's own reader must take the reply and read back what was
// meant; a signed one as an installer built with the keys reads it.
void checkReplyReadsBack(const std::string& json, const ReplyDescription& description,
                         const FileDigests& digests, std::string_view product,
                         const std::vector<ReplySecretKey>& keys,
                         const std::vector<ReplyPublicKey>& releaseKeys) {
    DistributionInfo info;
    try {
        ReplyTrust trust;
        for (const ReplySecretKey& key : keys) trust.keys.push_back(key.publicKey());
        trust.releaseKeys = releaseKeys;
        // A reply written before SHA-256 (renewed) is read as an installer
        // without keys would; its signatures are checked by renew itself.
        if (digests.blockSha256s.empty()) trust.keys.clear();
        info = readDistributionReply(json, product, trust, std::chrono::system_clock::now());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the installer would not accept this reply: ") + e.what());
    }
    if (info.fileUrl != description.fileUrl || info.fileSize != digests.fileSize ||
        info.blockSize != description.blockSize || info.fileSha1 != digests.fileSha1 ||
        info.servers != description.servers || info.blockHashes != digests.blockHashes ||
        info.fileSha256 != digests.fileSha256 || info.blockSha256s != digests.blockSha256s) {
        throw std::logic_error("the installer reads this reply differently than it was written");
    }
}

// nginx tags a reply with its modification time in whole seconds and its
// size. A reply published over one of the same size within the same second
// would keep the old tag, and a cache revalidating with it would go on
// handing out the old reply: the new one's time is moved past the old one's.
void keepValidatorApart(const AtomicFile& reply, const fs::path& previous, std::size_t size) {
    struct stat old {};
    struct stat fresh {};
    if (stat(previous.c_str(), &old) != 0 || fstat(reply.fd(), &fresh) != 0) return;
    if (static_cast<std::size_t>(old.st_size) != size || fresh.st_mtim.tv_sec > old.st_mtim.tv_sec) return;
    const timespec times[2] = {{0, UTIME_OMIT}, {old.st_mtim.tv_sec + 1, 0}};
    if (futimens(reply.fd(), times) != 0) {
        throw std::runtime_error("cannot set the modification time of " + reply.temporaryPath().string() +
                                 ": " + std::strerror(errno));
    }
}

}  // namespace

void signReply(ReplyDescription& description, const FileDigests& digests, std::string_view product,
               const std::vector<ReplySecretKey>& keys, int32_t validDays,
               std::chrono::system_clock::time_point now) {
    const std::chrono::sys_seconds signedAt = std::chrono::floor<std::chrono::seconds>(now);
    // A reply without SHA-256 (renewed from before there were any) keeps the
    // first text version, which has no "issued".
    if (!digests.blockSha256s.empty()) description.issued = formatRfc3339(signedAt);
    description.expires = formatRfc3339(signedAt + std::chrono::days(validDays));
    const SignedReplyValues values = signedValuesOf(description, digests, product);
    const std::string text = canonicalReplyText(values);
    // Installers built before the second text version check the first one:
    // each key signs that too, ahead of the second, so that they keep taking
    // the reply ("signature", read by the oldest, is the first key's). An
    // installer that knows the second version checks it alone against the
    // reply's SHA-256 values, and refuses a reply stripped of them.
    SignedReplyValues firstVersion = values;
    firstVersion.fileSha256.reset();
    firstVersion.blockSha256s.reset();
    firstVersion.issued.reset();
    const std::string firstText = canonicalReplyText(firstVersion);
    description.signatures.clear();
    for (const ReplySecretKey& key : keys) {
        if (firstText != text) description.signatures.push_back(key.sign(firstText));
        description.signatures.push_back(key.sign(text));
    }
}

void signRelease(ReplyDescription& description, const FileDigests& digests, std::string_view product,
                 const std::vector<ReplySecretKey>& releaseKeys) {
    const std::string text = canonicalReleaseText(signedValuesOf(description, digests, product));
    description.releaseSignatures.clear();
    for (const ReplySecretKey& key : releaseKeys) description.releaseSignatures.push_back(key.sign(text));
}

std::string checkedReplyJson(const ReplyDescription& description, const FileDigests& digests,
                             std::string_view product, const std::vector<ReplySecretKey>& keys,
                             const std::vector<ReplyPublicKey>& releaseKeys) {
    std::string json = distributionReplyJson(description, digests);
    if (json.size() > kMaxDistributionReplyBytes) {
        throw std::runtime_error(
            "the reply would be " + std::to_string(json.size()) + " bytes; installers read at most " +
            std::to_string(kMaxDistributionReplyBytes) + ": choose a --block-size above " +
            std::to_string(description.blockSize) + " (fewer digests) or fewer servers");
    }
    checkReplyReadsBack(json, description, digests, product, keys, releaseKeys);
    return json;
}

void writeReplyFile(const fs::path& path, const std::string& json) {
    fs::create_directories(path.parent_path());
    AtomicFile reply(path, 0644);
    reply.write(json);
    keepValidatorApart(reply, path, json.size());
    reply.commit();
}

PublishedReply readPublishedReply(const std::string& body) {
    const DistributionInfo info = parseDistributionReply(body);
    const ReplyDocument document = readReplyDocument(body);
    PublishedReply reply;
    reply.description.version = *document.version;
    reply.description.fileUrl = info.fileUrl;
    reply.description.fileName = *document.fileName;
    reply.description.servers = info.servers;
    reply.description.blockSize = info.blockSize;
    reply.digests.fileSize = info.fileSize;
    reply.digests.fileSha1 = info.fileSha1;
    reply.digests.blockHashes = info.blockHashes;
    reply.digests.fileSha256 = info.fileSha256;
    reply.digests.blockSha256s = info.blockSha256s;
    if (document.releaseSignatures) reply.description.releaseSignatures = *document.releaseSignatures;
    return reply;
}

}  // namespace veltrano::tools
