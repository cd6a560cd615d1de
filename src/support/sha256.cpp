/*
 * Computes SHA-256 digests as lowercase hex text, through CNG on Windows and OpenSSL's EVP
 * elsewhere. Both branches define the same stream: the constructor readies a platform hash, update
 * feeds it, and finishHex takes the digest and readies a new hash, so one object can serve several
 * inputs in turn. A platform call that reports failure ends in unavailable(), which throws, so a
 * digest that is returned was completed.
 */
#include "support/sha256.h"

#include <stdexcept>

#ifdef _WIN32
// windows.h first: bcrypt.h uses its types.
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace veltrano {

namespace {

constexpr size_t kDigestBytes = 32;

std::string hexOf(const unsigned char* digest) {
    static const char alphabet[] = "0123456789abcdef";
    std::string text(kDigestBytes * 2, '0');
    // The high half of each byte comes first: 0x3c at index 1 puts '3' at position 2 and 'c' at
    // position 3.
    for (size_t i = 0; i < kDigestBytes; ++i) {
        text[2 * i] = alphabet[digest[i] >> 4];
        text[2 * i + 1] = alphabet[digest[i] & 0xF];
    }
    return text;
}

[[noreturn]] void unavailable() { throw std::runtime_error("SHA-256 is not available on this system"); }

}  // namespace

#ifdef _WIN32

struct Sha256Stream::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

// One algorithm provider for the process: opening it is the costly part.
BCRYPT_ALG_HANDLE sha256Provider() {
    // Initialised once, even when several threads arrive together. A failed open is kept as null,
    // so later calls throw too instead of trying again.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
            return BCRYPT_ALG_HANDLE{};
        return handle;
    }();
    if (!provider) unavailable();
    return provider;
}

BCRYPT_HASH_HANDLE newHash() {
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0) < 0) unavailable();
    return hash;
}

void feed(BCRYPT_HASH_HANDLE hash, const void* data, size_t length) {
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (length > 0) {
        // CNG takes the length as a 32-bit ULONG, so larger input goes in pieces of at most 1 GiB:
        // 2.5 GiB is fed as 1, 1 and 0.5.
        const ULONG piece = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
        if (BCryptHashData(hash, bytes, piece, 0) < 0) unavailable();
        bytes += piece;
        length -= piece;
    }
}

}  // namespace

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { state_->hash = newHash(); }

Sha256Stream::~Sha256Stream() {
    if (state_->hash) BCryptDestroyHash(state_->hash);
}

void Sha256Stream::update(const void* data, size_t length) { feed(state_->hash, data, length); }

std::string Sha256Stream::finishHex() {
    unsigned char digest[kDigestBytes];
    if (BCryptFinishHash(state_->hash, digest, kDigestBytes, 0) < 0) unavailable();
    BCryptDestroyHash(state_->hash);
    // Cleared before newHash, which may throw: the destructor then finds null instead of a handle
    // already destroyed.
    state_->hash = nullptr;
    state_->hash = newHash();
    return hexOf(digest);
}

std::string sha256Hex(const void* data, size_t length) {
    Sha256Stream stream;
    stream.update(data, length);
    return stream.finishHex();
}

#else

struct Sha256Stream::State {
    EVP_MD_CTX* context = nullptr;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run for a constructor that throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(state_->context);
        unavailable();
    }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(state_->context); }

void Sha256Stream::update(const void* data, size_t length) {
    if (EVP_DigestUpdate(state_->context, data, length) != 1) unavailable();
}

std::string Sha256Stream::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A finalised context takes no more data until it is initialised again, hence the second init.
    // The length is checked because hexOf reads exactly kDigestBytes.
    if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1 || length != kDigestBytes ||
        EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
        unavailable();
    return hexOf(digest);
}

std::string sha256Hex(const void* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr) != 1 ||
        digestLength != kDigestBytes)
        unavailable();
    return hexOf(digest);
}

#endif

// Uppercase digits are refused. hexOf writes the same lowercase form, so accepted text can be
// compared with a computed digest by plain equality.
bool isSha256Text(const std::string& text) {
    if (text.size() != kDigestBytes * 2) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace veltrano
