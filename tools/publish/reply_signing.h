#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/reply_signature.h"

namespace veltrano::tools {

// Makes the folders of `folder` that do not exist yet, each readable by the
// user alone (mode 0700), for a key file to go in; returns them, outermost
// first. Throws std::runtime_error, naming the folder, when one cannot be made.
std::vector<std::filesystem::path> makeKeyFolders(const std::filesystem::path& folder);

// A publisher's Ed25519 secret key (libsodium's 64-byte form: seed and public
// key). Wiped from memory when it goes away; never printed.
class ReplySecretKey {
public:
    // A new random key.
    static ReplySecretKey generate();
    // Reads a key file that writeNew made. Throws std::runtime_error when the
    // file cannot be read or holds no such key; the message never quotes it.
    static ReplySecretKey load(const std::filesystem::path& path);

    ~ReplySecretKey();
    ReplySecretKey(const ReplySecretKey&) = delete;
    ReplySecretKey& operator=(const ReplySecretKey&) = delete;
    ReplySecretKey(ReplySecretKey&& other) noexcept;

    // Writes the key to a new file, readable and writable by its owner only
    // (mode 0600). An existing file, or a link, is never overwritten: throws
    // std::runtime_error instead.
    void writeNew(const std::filesystem::path& path) const;

    ReplyPublicKey publicKey() const;
    // Base64 of the signature of `text`.
    std::string sign(std::string_view text) const;

private:
    ReplySecretKey() = default;

    std::array<unsigned char, 64> bytes_{};
};

// A public key's short name, to tell keys apart at a glance (the configure
// summary shows the same for the keys an installer is built with): the first
// 16 hexadecimal digits of the SHA-256 of its base64 text.
std::string keyFingerprint(const ReplyPublicKey& key);

}  // namespace veltrano::tools
