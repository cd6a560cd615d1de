// The signature walk of veltrano-tag: where it finds the end of a signature
// and a tag it carries, every malformed or hostile DER it refuses (never
// reading past the bytes given), and the tagged signature it builds, read
// with the tests' own DER reading.

#include "tag/signature_tag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tools/der_walk.h"
#include "tools/windows_image.h"

namespace veltrano::tools {
namespace {

using namespace std::string_literals;
using test::der;
using test::madeUpAttribute;
using test::madeUpSignature;
using ::testing::HasSubstr;

// An attribute as PKCS#7 lays it out: a SEQUENCE (0x30) of the object identifier (0x06) and a SET
// (0x31) of values, here a single OCTET STRING (0x04) holding the tag.
std::string tagAttribute(const std::string& value) {
    return der(0x30, der(0x06, std::string(kTagAttributeOid)) + der(0x31, der(0x04, value)));
}

// madeUpSignature() with `from` replaced by `to` (the first time it occurs).
std::string changed(const std::string& from, const std::string& to,
                    const std::string& signature = madeUpSignature()) {
    std::string bytes = signature;
    const std::size_t at = bytes.find(from);
    // Does not stop the helper, hence the second check: replace() at npos would throw and hide
    // this message. The test then goes on with the unchanged signature.
    EXPECT_NE(at, std::string::npos) << "the made-up signature has no such bytes";
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
}

TEST(InspectSignature, MeasuresTheSignatureAndFindsItsTag) {
    struct Case {
        const char* label;
        std::string bytes;
        // The length of the signature alone, which is less than `bytes.size()` when padding
        // follows it.
        std::size_t length;
        std::string tagValue;  // "" when there is no tag
    };
    const std::string plain = madeUpSignature();
    const std::string withTimestamp = madeUpSignature(madeUpAttribute());
    // The s suffix keeps the two leading zero bytes; as a plain C string the value would end
    // before its first character. They belong to the tag value and must be found with it.
    const std::string tagged = madeUpSignature(madeUpAttribute() + tagAttribute("\0\0PayloadInfo:vid=7;"s));
    // The tag is found before or after a timestamp, so its position among the attributes does not
    // matter to the reading. The five zero bytes after the plain signature must not count towards
    // its length.
    const Case cases[] = {
        {"plain", plain, plain.size(), ""},
        {"with_padding_after_it", plain + std::string(5, '\0'), plain.size(), ""},
        {"a_timestamp", withTimestamp, withTimestamp.size(), ""},
        {"tagged", tagged, tagged.size(), "\0\0PayloadInfo:vid=7;"s},
        {"tag_before_a_timestamp", madeUpSignature(tagAttribute("PayloadInfo:") + madeUpAttribute()),
         madeUpSignature(tagAttribute("PayloadInfo:") + madeUpAttribute()).size(), "PayloadInfo:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SignatureLayout layout = inspectSignature(c.bytes);
        EXPECT_EQ(layout.length, c.length);
        // An ASSERT ends the test when a tag is missing or unexpected. An empty `tagValue` means
        // none, so this table cannot describe a tag that is present but empty.
        ASSERT_EQ(layout.tagValue.has_value(), !c.tagValue.empty());
        if (layout.tagValue) {
            // The offset counts from the start of the bytes passed in, not from the enclosing
            // attribute.
            EXPECT_EQ(c.bytes.substr(layout.tagValue->offset, layout.tagValue->size), c.tagValue);
        }
    }
}

// Each row breaks one level of the walk, from the outermost header down to the value of the tag
// attribute, and names the part of the message that tells the refusals apart.
TEST(InspectSignature, RefusesWhatIsNotASignatureInDer) {
    struct Case {
        const char* label;
        std::string bytes;
        const char* message;
    };
    const std::string signature = madeUpSignature();
    // A first length byte of 0x80 means an indefinite length, and 0x84 or 0x85 that four or five
    // length bytes follow. The five-byte one holds only 0x43 = 67, so it is refused for its width,
    // not its value, while four bytes of 0xff claim 4,294,967,295. "child_past_its_parent" raises
    // an inner length from 0x18 = 24 to 0x30 = 48 without enlarging what encloses it.
    const Case cases[] = {
        {"empty", "", "cut off"},
        {"not_a_sequence", changed("\x30", "\x31"), "does not start with a SEQUENCE"},
        {"indefinite_length", "\x30\x80"s + signature.substr(2) + "\0\0"s, "indefinite length"},
        {"length_of_five_bytes", "\x30\x85\x00\x00\x00\x00\x43"s + signature.substr(2),
         "a length of 5 bytes"},
        {"length_past_the_end", "\x30\x84\xff\xff\xff\xff"s + signature.substr(2), "claims 4294967295 bytes"},
        {"length_cut_off", "\x30\x84\x00"s, "cut off inside its length"},
        {"multi_byte_tag", "\x3f\x01\x00"s, "multi-byte tag"},
        {"another_content_type",
         changed("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01"),
         "not signed data"},
        {"child_past_its_parent", changed("\x04\x18", "\x04\x30"), "remain"},
        {"no_signer_info",
         der(0x30,
             der(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") +
                 der(0xa0, der(0x30, der(0x02, "\x01") + der(0x31, "") + der(0x30, "") + der(0x31, "")))),
         "has no SignerInfo"},
        {"signer_without_encrypted_digest", changed("\x04\x18", "\x03\x18"), "encrypted digest"},
        {"attribute_not_a_sequence",
         changed("\x30\x0e\x06\x03\x2a\x03\x04", "\x31\x0e\x06\x03\x2a\x03\x04",
                 madeUpSignature(madeUpAttribute(5))),
         "not a SEQUENCE"},
        {"two_tag_attributes", madeUpSignature(tagAttribute("a") + tagAttribute("b")), "two tag attributes"},
        {"tag_attribute_holding_a_sequence",
         madeUpSignature(der(0x30, der(0x06, std::string(kTagAttributeOid)) + der(0x31, der(0x30, "")))),
         "does not hold one OCTET STRING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            inspectSignature(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // The opening words are common to the refusals; the next check tells which rule was
            // applied.
            EXPECT_THAT(e.what(), HasSubstr("is not a PKCS#7 signature in DER"));
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// A signature cut anywhere is refused, never read past its end.
TEST(InspectSignature, RefusesEveryTruncation) {
    // The tag is the last attribute, so the longest of the cut versions end inside the tag text
    // itself and the shorter ones inside the structures before it.
    const std::string signature = madeUpSignature(madeUpAttribute(200) + tagAttribute("PayloadInfo:vid=7;"));
    // Runs from no bytes at all to one byte short. The full size is left out because the whole
    // signature is valid.
    for (std::size_t length = 0; length < signature.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_THROW(inspectSignature(signature.substr(0, length)), std::invalid_argument);
    }
}

// The zeros that bring the size to a multiple of 8 are put inside the tag value, before the text.
// That way the text is the very end of the signature, and the lengths of the enclosing elements
// cover the zeros too.
TEST(SignatureWithTag, AddsOrReplacesTheTagAsTheLastElementKeepingTheRest) {
    struct Case {
        const char* label;
        std::string before;    // the signature's unauthenticated attributes
        std::string expected;  // the attributes other than the tag afterwards
    };
    const std::string timestamp = madeUpAttribute(1000);
    // `expected` never holds the earlier tag, whichever side of the timestamp it stood on, while
    // the timestamp must come through byte for byte.
    const Case cases[] = {
        {"none", "", ""},
        {"a_timestamp", timestamp, timestamp},
        {"an_earlier_tag", tagAttribute("PayloadInfo:vid=old;"), ""},
        {"an_earlier_tag_before_a_timestamp", tagAttribute("PayloadInfo:vid=old;") + timestamp, timestamp},
        {"a_timestamp_before_an_earlier_tag", timestamp + tagAttribute("PayloadInfo:vid=old;"), timestamp},
    };
    const std::string tag = "PayloadInfo:vid=7;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string tagged = signatureWithTag(madeUpSignature(c.before), tag);
        EXPECT_EQ(tagged.size() % 8, 0u);
        EXPECT_TRUE(tagged.ends_with(tag));
        const test::DerNode root = test::readDer(tagged, 0, tagged.size());
        // The outermost element spans the whole string, so nothing has been added behind the
        // signature.
        EXPECT_EQ(root.end(), tagged.size());
        const std::vector<const test::DerNode*> path = test::lastPath(root);
        // Nine levels from the outside in: the outer SEQUENCE, its [0] wrapper, the signed data,
        // the set of signers, the signer, its unauthenticated attributes, the tag attribute, its
        // SET and the OCTET STRING. Index 8 is therefore the tag value, and an ASSERT is needed
        // because the next lines use that index.
        ASSERT_EQ(path.size(), 9u);
        const std::string value = tagged.substr(path[8]->content(), path[8]->length);
        EXPECT_EQ(value, std::string(value.size() - tag.size(), '\0') + tag);
        // Sets a limit on the zeros before the text: 79 at most.
        EXPECT_LT(value.size() - tag.size(), 80u);
        // Rebuilds the signature from the expected attributes and the value just read, and
        // compares all the bytes. This catches a length left unadjusted at any level, and a change
        // to the parts outside the attributes.
        EXPECT_EQ(tagged, madeUpSignature(c.expected + tagAttribute(value)));
        // inspectSignature and the tests' own reader must agree on where the value starts, so a
        // signature that has been tagged can be read back.
        EXPECT_EQ(inspectSignature(tagged).tagValue->offset, path[8]->content());
    }
}

}  // namespace
}  // namespace veltrano::tools
