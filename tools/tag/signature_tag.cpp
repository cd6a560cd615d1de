#include "tag/signature_tag.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace veltrano::tools {

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kExplicitContent = 0xa0;            // ContentInfo's [0] EXPLICIT content
constexpr unsigned char kUnauthenticatedAttributes = 0xa1;  // SignerInfo's [1] IMPLICIT SET OF Attribute
constexpr std::size_t kMaxFiller = 80;
constexpr std::string_view kSignedDataOid = "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02";  // 1.2.840.113549.1.7.2

// One DER element: its tag, where it starts, how long its header and content are.
struct Element {
    unsigned char tag = 0;
    std::size_t offset = 0;
    std::size_t header = 0;
    std::size_t length = 0;

    std::size_t content() const { return offset + header; }
    std::size_t end() const { return offset + header + length; }
};

std::invalid_argument notDer(const std::string& what) {
    return std::invalid_argument("the signature of the signed installer is not a PKCS#7 signature in DER: " +
                                 what + "; refusing to tag it");
}

// The element at `offset`, which must end at `limit` at the latest.
Element readElement(std::string_view bytes, std::size_t offset, std::size_t limit, const std::string& name) {
    const std::string at = name + " at offset " + std::to_string(offset);
    if (offset > limit || limit - offset < 2) throw notDer(at + " is cut off");
    Element element;
    element.tag = static_cast<unsigned char>(bytes[offset]);
    element.offset = offset;
    if ((element.tag & 0x1f) == 0x1f) throw notDer(at + " has a multi-byte tag, which no signature uses");
    const unsigned char first = static_cast<unsigned char>(bytes[offset + 1]);
    element.header = 2;
    std::uint64_t length = first;
    if (first == 0x80) throw notDer(at + " has an indefinite length");
    if (first > 0x80) {
        const unsigned count = first & 0x7f;
        if (count > 4) throw notDer(at + " has a length of " + std::to_string(count) + " bytes");
        if (limit - offset - 2 < count) throw notDer(at + " is cut off inside its length");
        length = 0;
        for (unsigned i = 0; i < count; ++i)
            length = (length << 8) | static_cast<unsigned char>(bytes[offset + 2 + i]);
        element.header += count;
    }
    if (length > limit - offset - element.header) {
        throw notDer(at + " claims " + std::to_string(length) + " bytes of content, but " +
                     std::to_string(limit - offset - element.header) + " remain");
    }
    element.length = static_cast<std::size_t>(length);
    return element;
}

// The elements that make up `parent`'s content, which they must fill exactly.
// Each is at least 2 bytes long, so the walk ends.
std::vector<Element> childrenOf(std::string_view bytes, const Element& parent, const std::string& name) {
    std::vector<Element> children;
    for (std::size_t at = parent.content(); at < parent.end();) {
        children.push_back(readElement(bytes, at, parent.end(), name));
        at = children.back().end();
    }
    return children;
}

std::string_view contentOf(std::string_view bytes, const Element& element) {
    return bytes.substr(element.content(), element.length);
}

// The path from the ContentInfo down to the last SignerInfo's attributes;
// each element on it is the last one of its parent.
struct Spine {
    Element contentInfo, explicitContent, signedData, signerInfos, signerInfo;
    std::optional<Element> unauthenticated;
    std::vector<Element> attributes;          // of `unauthenticated`
    std::optional<std::size_t> tagAttribute;  // index into `attributes`
    SignatureLayout::Range tagValue;
};

Spine walk(std::string_view bytes) {
    Spine spine;
    spine.contentInfo = readElement(bytes, 0, bytes.size(), "the ContentInfo");
    if (spine.contentInfo.tag != kSequence) throw notDer("it does not start with a SEQUENCE");

    const std::vector<Element> info = childrenOf(bytes, spine.contentInfo, "an element of the ContentInfo");
    if (info.size() != 2 || info[0].tag != kObjectIdentifier || info[1].tag != kExplicitContent) {
        throw notDer("the ContentInfo is not a content type followed by its content");
    }
    if (contentOf(bytes, info[0]) != kSignedDataOid) throw notDer("its content type is not signed data");
    spine.explicitContent = info[1];

    const std::vector<Element> content = childrenOf(bytes, spine.explicitContent, "the signed data");
    if (content.size() != 1 || content[0].tag != kSequence) throw notDer("the content is not one SignedData");
    spine.signedData = content[0];

    const std::vector<Element> signedData =
        childrenOf(bytes, spine.signedData, "an element of the SignedData");
    if (signedData.size() < 4 || signedData.back().tag != kSet) {
        throw notDer("the SignedData does not end with its SignerInfos");
    }
    spine.signerInfos = signedData.back();

    const std::vector<Element> signers = childrenOf(bytes, spine.signerInfos, "a SignerInfo");
    if (signers.empty() || signers.back().tag != kSequence) throw notDer("the SignedData has no SignerInfo");
    spine.signerInfo = signers.back();

    // version, issuerAndSerialNumber, digestAlgorithm, [authenticatedAttributes],
    // digestEncryptionAlgorithm, encryptedDigest, [unauthenticatedAttributes]
    const std::vector<Element> signer =
        childrenOf(bytes, spine.signerInfo, "an element of the last SignerInfo");
    const bool hasUnauthenticated = !signer.empty() && signer.back().tag == kUnauthenticatedAttributes;
    const std::size_t digestIndex = signer.size() - (hasUnauthenticated ? 2 : 1);
    if (signer.size() < 5 || signer[digestIndex].tag != kOctetString) {
        throw notDer(
            "the last SignerInfo does not end with its encrypted digest and unauthenticated attributes");
    }
    if (!hasUnauthenticated) return spine;
    spine.unauthenticated = signer.back();

    spine.attributes = childrenOf(bytes, *spine.unauthenticated, "an unauthenticated attribute");
    for (std::size_t i = 0; i < spine.attributes.size(); ++i) {
        const Element& attribute = spine.attributes[i];
        if (attribute.tag != kSequence) throw notDer("an unauthenticated attribute is not a SEQUENCE");
        const std::vector<Element> parts =
            childrenOf(bytes, attribute, "a part of an unauthenticated attribute");
        if (parts.size() != 2 || parts[0].tag != kObjectIdentifier || parts[1].tag != kSet) {
            throw notDer("an unauthenticated attribute is not a type and a SET of values");
        }
        if (contentOf(bytes, parts[0]) != kTagAttributeOid) continue;
        if (spine.tagAttribute) throw notDer("it carries two tag attributes");
        const std::vector<Element> values = childrenOf(bytes, parts[1], "the value of the tag attribute");
        if (values.size() != 1 || values[0].tag != kOctetString) {
            throw notDer("its tag attribute does not hold one OCTET STRING");
        }
        spine.tagAttribute = i;
        spine.tagValue = {values[0].content(), values[0].length};
    }
    return spine;
}

std::string encode(unsigned char tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t length = content.size();
    if (length < 0x80) {
        out += static_cast<char>(length);
    } else {
        std::string digits;
        for (std::size_t rest = length; rest != 0; rest >>= 8)
            digits.insert(digits.begin(), static_cast<char>(rest & 0xff));
        out += static_cast<char>(0x80 | digits.size());
        out += digits;
    }
    out += content;
    return out;
}

// `parent` again with its last element `child` replaced by `replacement`.
std::string withLastChild(std::string_view bytes, const Element& parent, const Element& child,
                          std::string_view replacement) {
    std::string content(bytes.substr(parent.content(), child.offset - parent.content()));
    content += replacement;
    return encode(parent.tag, content);
}

}  // namespace

SignatureLayout inspectSignature(std::string_view bytes) {
    const Spine spine = walk(bytes);
    SignatureLayout layout;
    layout.length = spine.contentInfo.end();
    if (spine.tagAttribute) layout.tagValue = spine.tagValue;
    return layout;
}

std::string signatureWithTag(std::string_view der, std::string_view tag) {
    const Spine spine = walk(der);
    if (spine.contentInfo.end() != der.size()) throw std::logic_error("bytes follow the signature's DER");

    // The signer's elements before its unauthenticated attributes, and those
    // attributes but an earlier tag, each as it was.
    const std::size_t signerKept =
        (spine.unauthenticated ? spine.unauthenticated->offset : spine.signerInfo.end());
    const std::string_view signerHead =
        der.substr(spine.signerInfo.content(), signerKept - spine.signerInfo.content());
    std::string otherAttributes;
    for (std::size_t i = 0; i < spine.attributes.size(); ++i) {
        if (i == spine.tagAttribute) continue;
        otherAttributes +=
            der.substr(spine.attributes[i].offset, spine.attributes[i].end() - spine.attributes[i].offset);
    }
    // Each NUL byte of filler makes the signature one byte longer, and a few
    // bytes more where it makes lengths on the tree need a byte more (at 128
    // and 256 bytes). Each of the nine elements on the way grows past at most
    // one such step within 80 bytes of filler, so among the ten runs of filler
    // lengths between those steps one is at least 8 long and holds every
    // remainder modulo 8. Mostly a few bytes do.
    for (std::size_t filler = 0; filler < kMaxFiller; ++filler) {
        const std::string attribute = encode(
            kSequence, encode(kObjectIdentifier, kTagAttributeOid) +
                           encode(kSet, encode(kOctetString, std::string(filler, '\0') + std::string(tag))));
        const std::string signerInfo =
            encode(kSequence,
                   std::string(signerHead) + encode(kUnauthenticatedAttributes, otherAttributes + attribute));
        const std::string signerInfos = withLastChild(der, spine.signerInfos, spine.signerInfo, signerInfo);
        const std::string signedData = withLastChild(der, spine.signedData, spine.signerInfos, signerInfos);
        const std::string content = withLastChild(der, spine.explicitContent, spine.signedData, signedData);
        std::string signature = withLastChild(der, spine.contentInfo, spine.explicitContent, content);
        if (signature.size() % 8 == 0) return signature;
    }
    throw std::logic_error("no filler aligns the tagged signature to 8 bytes");
}

}  // namespace veltrano::tools
