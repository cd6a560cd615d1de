#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano::tools {

// The payload tag of a signed Windows executable lives inside its Authenticode
// signature, as an unauthenticated attribute of the signature's last
// SignerInfo: nothing the signature covers changes, and nothing follows the
// signature's DER in its certificate entry (Windows with the certificate
// padding check treats a file with bytes there as unsigned).
//
// The attribute is the last element of that SignerInfo, which is the last
// element of the SignedData, which ends the signature: the tag's bytes are the
// signature's last bytes, and so the file's, where the installer's reader
// looks for them. Its value is an OCTET STRING: NUL bytes that bring the
// signature to a multiple of 8 bytes (a certificate entry's alignment, so no
// padding follows; mostly fewer than 8, never 80), then the tag. The reader
// skips the NUL bytes before the marker.
//
// The attribute type is a private object identifier, made from a UUID under
// the 2.25 arc (ITU-T X.667), so no registration is needed and no one else's
// attribute is ever taken for it:
// 2.25.210601508148320635221199331782214337854.
inline constexpr std::string_view kTagAttributeOid =
    "\x69\x82\xbc\xf0\xb0\x81\xb7\xd9\xfa\xbf\xd7\xb2\x86\xe3\x99\xa3\xfc\xa3\x8a\x3e";

struct SignatureLayout {
    std::size_t length = 0;  // of the signature's DER, from its first byte
    // Where the value of a tag attribute the signature carries lies (the
    // OCTET STRING's content), relative to the signature's first byte.
    struct Range {
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    std::optional<Range> tagValue;
};

// Walks the PKCS#7 ContentInfo at the start of `bytes` (what follows it, such
// as the certificate entry's padding, is not read) down to its last
// SignerInfo. Throws std::invalid_argument when the bytes are not DER of that
// shape: lengths running past their parent or the bytes given, indefinite or
// over-long lengths, another content type than signed data, no SignerInfo.
// Every length is checked against what remains before it is used.
SignatureLayout inspectSignature(std::string_view bytes);

// The signature `der` (exactly its DER, as inspectSignature measured it) with
// the tag attribute holding `tag` as the last element of its last SignerInfo,
// in place of a tag attribute it carried before; every other attribute (a
// timestamp, a nested signature) stays as it was, and the lengths of the
// elements around it follow. The result is a multiple of 8 bytes long and
// ends with `tag`.
std::string signatureWithTag(std::string_view der, std::string_view tag);

}  // namespace veltrano::tools
