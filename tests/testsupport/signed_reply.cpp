/*
 * Signs test replies with Ed25519 through libsodium. signedReply parses a finished JSON reply,
 * signs the canonical text built from its values rather than the JSON itself, and splices the
 * signature in as a last member.
 */
#include "testsupport/signed_reply.h"

#include <sodium.h>

#include <stdexcept>

#include "exchange/distribution_info.h"

namespace veltrano::test {

// The seed byte fills the whole seed, so the same number gives the same key pair in every run, and
// different numbers give different keys.
TestSigningKey::TestSigningKey(unsigned char seed) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    std::array<unsigned char, crypto_sign_SEEDBYTES> seedBytes{};
    seedBytes.fill(seed);
    crypto_sign_seed_keypair(publicKey_.data(), secretKey_.data(), seedBytes.data());
}

std::string TestSigningKey::publicKeyText() const { return base64Text(publicKey_); }

std::string TestSigningKey::sign(std::string_view text) const {
    ReplySignature signature;
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), secretKey_.data());
    return base64Text(signature);
}

// The reply must contain a version and a file name. The product is signed as the caller gives it.
std::string signedReply(const std::string& reply, std::string_view product, const TestSigningKey& key) {
    const DistributionInfo info = parseDistributionReply(reply);
    const ReplyDocument document = readReplyDocument(reply);
    SignedReplyValues values;
    values.product = product;
    values.version = *document.version;
    values.fileUrl = info.fileUrl;
    values.fileName = *document.fileName;
    values.fileSize = info.fileSize;
    values.blockSize = info.blockSize;
    values.fileSha1 = info.fileSha1;
    values.servers = info.servers;
    values.blockHashes = info.blockHashes;
    if (document.expires) values.expires = *document.expires;
    // The last brace closes the outer object, so {"a":1} becomes {"a":1,"signature":"..."}; text
    // after the brace is kept.
    const std::size_t end = reply.rfind('}');
    if (end == std::string::npos) throw std::invalid_argument("not a JSON object");
    return reply.substr(0, end) + ",\"signature\":\"" + key.sign(canonicalReplyText(values)) + "\"" +
           reply.substr(end);
}

}  // namespace veltrano::test
