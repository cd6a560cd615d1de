#pragma once

#include <array>
#include <string>
#include <string_view>

#include "exchange/reply_signature.h"

namespace veltrano::test {

// An Ed25519 key pair for tests, the same on every run for a given seed.
class TestSigningKey {
public:
    explicit TestSigningKey(unsigned char seed);

    const ReplyPublicKey& publicKey() const { return publicKey_; }
    // As VELTRANO_REPLY_KEYS takes it.
    std::string publicKeyText() const;
    // Base64 of the signature over `text`.
    std::string sign(std::string_view text) const;

private:
    ReplyPublicKey publicKey_{};
    std::array<unsigned char, 64> secretKey_{};
};

// `reply` (a JSON object) with a "signature" member added at its end: the
// key's signature for `product` over the values as the installer reads them
// from `reply`.
std::string signedReply(const std::string& reply, std::string_view product, const TestSigningKey& key);

}  // namespace veltrano::test
