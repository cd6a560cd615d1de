#include "exchange/reply_signature.h"

#include <sodium.h>

#include <stdexcept>

namespace veltrano {

namespace {

// libsodium takes bare pointers and assumes these sizes, so a mismatch has to stop the build.
static_assert(std::tuple_size_v<ReplyPublicKey> == crypto_sign_PUBLICKEYBYTES);
static_assert(std::tuple_size_v<ReplySignature> == crypto_sign_BYTES);

void initSodium() {
    // Idempotent and thread-safe; a failure means no usable library at all.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// Decodes base64 of exactly N bytes; nothing for any other text.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decodeExactly(std::string_view text) {
    initSodium();
    std::array<unsigned char, N> bytes{};
    std::size_t length = 0;
    const char* end = nullptr;
    // Decoding stops at the first character outside the alphabet, so the end check refuses
    // trailing text. Short input fails the length check, and long input fails in the decoder when
    // the array is full. A 32-byte key takes 44 characters, padding included.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != N || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return bytes;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

void appendValue(std::string& out, std::string_view value) {
    // "abc" becomes "3:abc" and a line break; the length keeps a value that itself contains line
    // breaks from reading as several fields.
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += '\n';
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ' ';
    appendValue(out, value);
}

void appendList(std::string& out, std::string_view name, std::span<const std::string> items) {
    out += name;
    out += ' ';
    // The count marks where the list ends; an empty list still writes its line, with 0.
    out += std::to_string(items.size());
    out += '\n';
    for (const std::string& item : items) appendValue(out, item);
}

}  // namespace

std::string base64Text(std::span<const unsigned char> bytes) {
    initSodium();
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // For 32 bytes the buffer has 45 characters, of which 44 remain.
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::vector<ReplyPublicKey> parseReplyKeys(std::string_view text) {
    std::vector<ReplyPublicKey> keys;
    if (trimmed(text).empty()) return keys;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // At the last entry comma is npos, and substr cuts the oversized count at the end of the
        // text. A trailing comma leaves an empty entry, which decodes to 0 bytes and throws.
        const std::string_view entry = trimmed(text.substr(start, comma - start));
        const auto key = decodeExactly<crypto_sign_PUBLICKEYBYTES>(entry);
        if (!key) {
            throw std::invalid_argument("reply key " + std::to_string(keys.size() + 1) + " (\"" +
                                        std::string(entry) +
                                        "\") is not base64 of a 32-byte Ed25519 public key");
        }
        keys.push_back(*key);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return keys;
}

std::optional<ReplySignature> parseReplySignature(std::string_view text) {
    return decodeExactly<crypto_sign_BYTES>(text);
}

namespace {

// The values of a release, in the order both texts give them.
void appendReleaseValues(std::string& out, const SignedReplyValues& values) {
    appendField(out, "product", values.product);
    appendField(out, "version", values.version);
    appendField(out, "fileurl", values.fileUrl);
    appendField(out, "filename", values.fileName);
    appendField(out, "filesize", std::to_string(values.fileSize));
    appendField(out, "sha1-block-size", std::to_string(values.blockSize));
    appendField(out, "sha1", values.fileSha1);
    if (values.fileSha256) appendField(out, "sha256", *values.fileSha256);
}

}  // namespace

std::string canonicalReplyText(const SignedReplyValues& values) {
    const bool second = values.fileSha256 || values.blockSha256s || values.issued;
    std::string out = second ? "veltrano-reply-signature 2\n" : "veltrano-reply-signature 1\n";
    appendReleaseValues(out, values);
    appendList(out, "servers", values.servers);
    appendList(out, "sha1-parts", values.blockHashes);
    if (values.blockSha256s) appendList(out, "sha256-parts", *values.blockSha256s);
    if (values.issued) appendField(out, "issued", *values.issued);
    if (values.expires) appendField(out, "expires", *values.expires);
    return out;
}

std::string canonicalReleaseText(const SignedReplyValues& values) {
    std::string out = "veltrano-release-signature 1\n";
    appendReleaseValues(out, values);
    appendList(out, "sha1-parts", values.blockHashes);
    if (values.blockSha256s) appendList(out, "sha256-parts", *values.blockSha256s);
    return out;
}

bool signatureMatches(std::string_view text, const ReplySignature& signature, const ReplyPublicKey& key) {
    initSodium();
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), key.data()) == 0;
}

}  // namespace veltrano
