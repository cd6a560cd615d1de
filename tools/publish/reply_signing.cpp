#include "publish/reply_signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/atomic_file.h"

namespace veltrano::tools {

namespace {

// load rebuilds the key into an array of 64 bytes, a literal that must match the library's size.
static_assert(crypto_sign_SECRETKEYBYTES == 64);

// The key file: one line, naming what it holds, then the key in base64.
constexpr std::string_view kKeyFileTag = "veltrano-reply-secret-key ";
// A key file is one short line; anything larger is not one.
constexpr std::uint64_t kMaxKeyFileBytes = 4096;

// sodium_init returns 1 when the library is already set up, so repeated calls are fine and only a
// negative result is a failure.
void initSodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

ReplySecretKey ReplySecretKey::generate() {
    initSodium();
    ReplySecretKey key;
    ReplyPublicKey publicKey;
    crypto_sign_keypair(publicKey.data(), key.bytes_.data());
    return key;
}

ReplySecretKey ReplySecretKey::load(const std::filesystem::path& path) {
    initSodium();
    std::string text = readWholeFile(path, kMaxKeyFileBytes, "a secret key file is one short line");
    const auto wipe = [&] { sodium_memzero(text.data(), text.size()); };
    ReplySecretKey key;
    std::size_t length = 0;
    const char* end = nullptr;
    bool good = text.size() > kKeyFileTag.size() && text.compare(0, kKeyFileTag.size(), kKeyFileTag) == 0;
    if (good) {
        std::string_view encoded(text);
        encoded.remove_prefix(kKeyFileTag.size());
        // The decoder is given no characters to ignore and would stop at a line end, so "\n" and
        // "\r\n" are removed first.
        while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r'))
            encoded.remove_suffix(1);
        // Given an end pointer, the decoder does not report trailing characters as an error, so
        // the end is compared as well. The length test catches text that decodes cleanly but to
        // fewer than 64 bytes.
        good = sodium_base642bin(key.bytes_.data(), key.bytes_.size(), encoded.data(), encoded.size(),
                                 nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
               length == key.bytes_.size() && end == encoded.data() + encoded.size();
    }
    // encoded is a view into text, so the wipe has to wait until decoding and the comparison of
    // end are done.
    wipe();
    if (good) {
        // The second half is the public key of the first: a damaged file
        // would otherwise sign with a key nobody can check.
        ReplyPublicKey derived;
        std::array<unsigned char, 64> again{};
        // Reads only the first 32 bytes, the seed, and rebuilds all 64 from them; a changed second
        // half then fails the comparison.
        crypto_sign_seed_keypair(derived.data(), again.data(), key.bytes_.data());
        good = sodium_memcmp(again.data(), key.bytes_.data(), again.size()) == 0;
        sodium_memzero(again.data(), again.size());
    }
    // A wrong tag, bad base64, a wrong length and halves that do not match all end here. The
    // destructor of key wipes whatever was decoded.
    if (!good) {
        throw std::runtime_error(
            path.string() +
            " holds no reply signing key (veltrano-publish keygen --secret-key FILE makes one)");
    }
    return key;
}

ReplySecretKey::~ReplySecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// The bytes are copied and the source is then zeroed, so a moved-from key must not be used for
// signing.
ReplySecretKey::ReplySecretKey(ReplySecretKey&& other) noexcept : bytes_(other.bytes_) {
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

std::vector<std::filesystem::path> makeKeyFolders(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        std::error_code error;
        if (fs::symlink_status(at, error).type() != fs::file_type::not_found) break;
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    std::vector<fs::path> made;
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            throw std::runtime_error("cannot make the folder " + at->string() +
                                     " for the key file: " + std::strerror(error));
        }
        made.push_back(*at);
    }
    return made;
}

void ReplySecretKey::writeNew(const std::filesystem::path& path) const {
    // O_EXCL: an existing file (a link too) is never replaced.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        throw std::runtime_error(error == EEXIST
                                     ? path.string() + " already exists; a key file is never overwritten"
                                     : "cannot create " + path.string() + ": " + std::strerror(error));
    }
    // Encoded in place, so no copy of the key is left unwiped.
    const std::size_t encodedSize = sodium_base64_ENCODED_LEN(bytes_.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string line(kKeyFileTag);
    // The encoded size includes the terminating NUL: 64 key bytes give 88 characters and 1 more,
    // 89 in all. That last place later takes the newline.
    line.resize(kKeyFileTag.size() + encodedSize);
    sodium_bin2base64(line.data() + kKeyFileTag.size(), encodedSize, bytes_.data(), bytes_.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    line.back() = '\n';  // in place of the terminating NUL
    // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
    bool written = ::fchmod(fd, 0600) == 0;
    // write may take fewer bytes than asked, so each round goes on from done. An interrupted call
    // is repeated; any other error, or a result of 0, ends the loop.
    for (std::size_t done = 0; written && done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    sodium_memzero(line.data(), line.size());
    const int error = errno;
    written = written && ::fsync(fd) == 0;
    if (::close(fd) != 0) written = false;
    // A file left behind would make O_EXCL refuse the same path on the next attempt.
    if (!written) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
    }
}

ReplyPublicKey ReplySecretKey::publicKey() const {
    ReplyPublicKey key;
    // Copies out the public half that the 64-byte secret key already contains.
    crypto_sign_ed25519_sk_to_pk(key.data(), bytes_.data());
    return key;
}

// Needs no initSodium of its own, since generate and load have called it before handing out a key.
std::string ReplySecretKey::sign(std::string_view text) const {
    ReplySignature signature;
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), bytes_.data());
    return base64Text(signature);
}

// The hash runs over the base64 text, not the raw key bytes, so it can be recomputed from the
// printed key without its line end. A public key may arrive without any ReplySecretKey, hence the
// initSodium call.
std::string keyFingerprint(const ReplyPublicKey& key) {
    initSodium();
    const std::string text = base64Text(key);
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    static const char hex[] = "0123456789abcdef";
    std::string print;
    // The first 8 of the 32 digest bytes give 16 hex digits, high half first: 0x3F becomes "3f".
    for (std::size_t i = 0; i < 8; ++i) {
        print += hex[digest[i] >> 4];
        print += hex[digest[i] & 0xF];
    }
    return print;
}

}  // namespace veltrano::tools
