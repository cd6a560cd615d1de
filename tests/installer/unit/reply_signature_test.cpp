// Signed distribution replies: the canonical text, keys, expiry dates, and
// what an installer with keys accepts and refuses.
#include "exchange/reply_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "exchange/distribution_info.h"
#include "exchange/utc_time.h"
#include "testsupport/fixtures/signed_reply.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using Check = ReplyRefused::Check;
using test::multiSignedReply;
using test::signedReply;
using test::signedReplyAsItStands;
using test::TestSigningKey;

const std::vector<std::string> kServers = {"http://a.test", "http://b.test"};
const std::vector<std::string> kParts = {"aa11", "bb22"};

SignedReplyValues sampleValues() {
    SignedReplyValues values;
    values.product = "vs";
    values.version = "2.5 β";
    values.fileUrl = "/vs/setup.exe";
    values.fileName = "setup.exe";
    values.fileSize = 5000;
    values.blockSize = 4096;
    values.fileSha1 = "0123456789abcdef0123456789abcdef01234567";
    values.servers = kServers;
    values.blockHashes = kParts;
    return values;
}

TEST(CanonicalReplyText, IsTheDocumentedFormat) {
    SignedReplyValues values = sampleValues();
    const std::string unsignedPart =
        "veltrano-reply-signature 1\n"
        "product 2:vs\n"
        "version 6:2.5 \xCE\xB2\n"
        "fileurl 13:/vs/setup.exe\n"
        "filename 9:setup.exe\n"
        "filesize 4:5000\n"
        "sha1-block-size 4:4096\n"
        "sha1 40:0123456789abcdef0123456789abcdef01234567\n"
        "servers 2\n"
        "13:http://a.test\n"
        "13:http://b.test\n"
        "sha1-parts 2\n"
        "4:aa11\n"
        "4:bb22\n";
    EXPECT_EQ(canonicalReplyText(values), unsignedPart);
    values.expires = "2030-01-31T12:00:00Z";
    EXPECT_EQ(canonicalReplyText(values), unsignedPart + "expires 20:2030-01-31T12:00:00Z\n");
}

// Pairs of replies that differ, chosen so that a text made by joining the
// values with separators would be the same for both.
TEST(CanonicalReplyText, DifferentRepliesNeverGiveTheSameText) {
    const std::vector<std::string> oneServer = {"http://a.test\n13:http://b.test"};
    const std::vector<std::string> partsInServers = {"http://a.test", "http://b.test", "aa11"};
    const std::vector<std::string> onePart = {"bb22"};
    const std::vector<std::string> emptyEntry = {""};
    const std::vector<std::string> none;
    struct Case {
        const char* name;
        std::function<void(SignedReplyValues&)> first;
        std::function<void(SignedReplyValues&)> second;
    };
    const Case cases[] = {
        {"value moved between neighbours",
         [](auto& v) {
             v.version = "2.5";
             v.fileUrl = "/x";
         },
         [](auto& v) {
             v.version = "2.5/";
             v.fileUrl = "x";
         }},
        {"server holding the next entry", [&](auto& v) { v.servers = oneServer; }, [](auto&) {}},
        {"entry moved from parts to servers",
         [&](auto& v) {
             v.servers = partsInServers;
             v.blockHashes = onePart;
         },
         [](auto&) {}},
        {"empty entry and no entry", [&](auto& v) { v.servers = emptyEntry; },
         [&](auto& v) { v.servers = none; }},
        {"expiry absent and empty", [](auto&) {}, [](auto& v) { v.expires = ""; }},
        {"product in the version",
         [](auto& v) {
             v.product = "vs";
             v.version = "1";
         },
         [](auto& v) {
             v.product = "v";
             v.version = "s1";
         }},
        {"negative and positive size", [](auto& v) { v.fileSize = -5000; }, [](auto&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedReplyValues first = sampleValues();
        SignedReplyValues second = sampleValues();
        c.first(first);
        c.second(second);
        EXPECT_NE(canonicalReplyText(first), canonicalReplyText(second));
    }
}

TEST(ReplyKeys, ReadAsTheBuildSettingHoldsThem) {
    const TestSigningKey one(1), two(2);
    EXPECT_THAT(parseReplyKeys(""), ::testing::IsEmpty());
    EXPECT_THAT(parseReplyKeys("  "), ::testing::IsEmpty());
    EXPECT_THAT(parseReplyKeys(one.publicKeyText()), ::testing::ElementsAre(one.publicKey()));
    EXPECT_THAT(parseReplyKeys(one.publicKeyText() + ", " + two.publicKeyText() + " "),
                ::testing::ElementsAre(one.publicKey(), two.publicKey()));
    const std::string good = one.publicKeyText();
    for (const std::string& bad :
         {good + ",", "," + good, good.substr(0, 43), good + "AAAA",
          good.substr(0, 42) + "!=", good.substr(0, 43) /* no padding */, std::string("bm90IGEga2V5")}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseReplyKeys(bad), std::invalid_argument);
    }
}

TEST(Rfc3339, ReadsTheInstantItNames) {
    const std::chrono::sys_seconds noonUtc = std::chrono::sys_days{2030y / 1 / 31} + 12h;
    struct Case {
        const char* text;
        std::optional<std::chrono::sys_seconds> expected;
    };
    const Case cases[] = {
        {"2030-01-31T12:00:00Z", noonUtc},
        {"2030-01-31t12:00:00z", noonUtc},
        {"2030-01-31T12:00:00.999Z", noonUtc},
        {"2030-01-31T13:30:00+01:30", noonUtc},
        {"2030-01-31T07:00:00-05:00", noonUtc},
        {"2030-01-31T11:59:60Z", noonUtc},
        {"2024-02-29T00:00:00Z", std::chrono::sys_days{2024y / 2 / 29}},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2030-13-01T00:00:00Z", std::nullopt},
        {"2030-01-31T24:00:00Z", std::nullopt},
        {"2030-01-31T12:00:00", std::nullopt},
        {"2030-01-31 12:00:00Z", std::nullopt},
        {"2030-01-31T12:00:00.Z", std::nullopt},
        {"2030-01-31T12:00:00+0100", std::nullopt},
        {"2030-01-31T12:00:00Z ", std::nullopt},
        {"2030-1-31T12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseRfc3339(c.text), c.expected);
    }
    EXPECT_EQ(formatRfc3339(noonUtc + 5s), "2030-01-31T12:00:05Z");
    EXPECT_EQ(parseRfc3339(formatRfc3339(noonUtc + 5s)), noonUtc + 5s);
}

// A reply as the server sends it, and the time the installer runs at.
const std::string kReply =
    R"({"version":"2.5","fileurl":"/vs/setup.exe","filename":"setup.exe","filesize":5000,)"
    R"("sha1-block-size":4096,"sha1":"0123456789abcdef0123456789abcdef01234567",)"
    R"("servers":["http://a.test","http://b.test"],"sha1-parts":["aa11","bb22"],)"
    R"("sha256":"f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0",)"
    R"("sha256-parts":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbc"])";
const std::string kExpires = R"(,"expires":"2030-01-31T12:00:00Z")";
const auto kNow = std::chrono::sys_days{2030y / 1 / 1} + 0s;

std::string reply(const std::string& extra = "") { return kReply + extra + "}"; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no " + from);
    return text.replace(at, from.size(), to);
}

struct Outcome {
    std::optional<Check> refused;  // nothing: accepted
};

Outcome read(const std::string& body, const std::vector<ReplyPublicKey>& keys,
             std::string_view product = "vs", std::chrono::system_clock::time_point now = kNow) {
    try {
        readDistributionReply(body, product, keys, now);
        return {};
    } catch (const ReplyRefused& refused) {
        EXPECT_THAT(refused.what(), ::testing::StartsWith("distribution reply: "));
        return {refused.check};
    }
}

TEST(SignedReply, EveryValueTheInstallerActsOnIsCovered) {
    const TestSigningKey key(1);
    const std::string good = signedReply(reply(kExpires), "vs", key);
    ASSERT_FALSE(read(good, {key.publicKey()}).refused);
    const std::pair<const char*, const char*> tampered[] = {
        {R"("2.5")", R"("2.6")"},
        {R"("/vs/setup.exe")", R"("/vs/other.exe")"},
        {R"("setup.exe")", R"("other.exe")"},
        {"5000", "5001"},
        {"4096", "4095"},
        {"0123456789abcdef0123456789abcdef01234567", "1123456789abcdef0123456789abcdef01234567"},
        {R"("http://a.test")", R"("http://evil.test")"},
        {R"(,"http://b.test")", ""},
        {R"("http://a.test","http://b.test")", R"("http://b.test","http://a.test")"},
        {R"("aa11")", R"("aa12")"},
        {R"(,"bb22")", R"(,"bb22","cc33")"},
        {"2030-01-31T12:00:00Z", "2031-01-31T12:00:00Z"},
        {kExpires.c_str(), ""},
        {"f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0",
         "f1f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbc"},
        {R"("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbc"])",
         R"("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"])"},
    };
    for (const auto& [from, to] : tampered) {
        SCOPED_TRACE(std::string(from) + " -> " + to);
        EXPECT_EQ(read(replaced(good, from, to), {key.publicKey()}).refused, Check::UntrustedSignature);
    }
}

TEST(SignedReply, AcceptedAndRefusedAsTheInstallerDoes) {
    const TestSigningKey key(1), other(2), third(3);
    const std::vector<ReplyPublicKey> keys = {key.publicKey()};
    const std::string good = signedReply(reply(kExpires), "vs", key);
    const std::string signatureValue = good.substr(good.find(R"("signature":")") + 13, 88);
    // Signed by the old and the new key during a rotation.
    const std::string both = multiSignedReply(reply(kExpires), "vs", {&other, &key});
    std::vector<const TestSigningKey*> many(kMaxReplySignatures, &other);
    many.push_back(&key);
    struct Case {
        const char* name;
        std::string body;
        std::vector<ReplyPublicKey> keys;
        std::optional<Check> refused;
        std::string product = "vs";
        std::chrono::system_clock::time_point now = kNow;
    };
    const Case cases[] = {
        {"signed", good, keys, std::nullopt},
        {"signed without expiry", signedReplyAsItStands(reply(), "vs", key), keys, Check::MissingExpiry},
        {"one of a list of signatures is by a trusted key", both, keys, std::nullopt},
        {"the other one of the list", both, {other.publicKey()}, std::nullopt},
        {"a list by none of the trusted keys", both, {third.publicKey()}, Check::UntrustedSignature},
        {"a list beside a signature",
         replaced(both, "{", "{\"signature\":\"" + signatureValue + "\","),
         {third.publicKey(), key.publicKey()},
         std::nullopt},
        {"an empty list", replaced(reply(kExpires), "{", R"({"signatures":[],)"), keys, Check::Unsigned},
        {"a list with an entry that is no signature",
         replaced(both, R"("signatures":[")", R"("signatures":["bm90IGEgc2lnbmF0dXJl",")"), keys,
         Check::MalformedSignature},
        {"a list that is a text",
         replaced(reply(kExpires), "{", "{\"signatures\":\"" + signatureValue + "\","), keys,
         Check::Unsigned},
        {"more signatures than a rotation needs", multiSignedReply(reply(kExpires), "vs", many), keys,
         Check::MalformedSignature},
        {"second of two keys (rotation)", good, {other.publicKey(), key.publicKey()}, std::nullopt},
        {"number and string holding the same digits sign alike", replaced(good, "5000", R"(" 5000")"), keys,
         std::nullopt},
        {"keys the installer does not read are not covered", replaced(good, "{", R"({"note":"x",)"), keys,
         std::nullopt},
        {"a later duplicate of a key is not read", replaced(good, "}", R"(,"version":"9"})"), keys,
         std::nullopt},
        {"installer without keys ignores the signature", good, {}, std::nullopt},
        {"installer without keys reads an unsigned reply", reply(), {}, std::nullopt},
        {"installer without keys ignores an expiry", good, {}, std::nullopt, "vs", kNow + 24h * 365},
        {"unsigned", reply(kExpires), keys, Check::Unsigned},
        {"signature not base64", replaced(good, signatureValue, "not base64!"), keys,
         Check::MalformedSignature},
        {"signature of 63 bytes", replaced(good, signatureValue, signatureValue.substr(0, 84)), keys,
         Check::MalformedSignature},
        {"signature that is an object", replaced(good, "\"" + signatureValue + "\"", "{}"), keys,
         Check::MalformedSignature},
        {"signed by another key", signedReply(reply(kExpires), "vs", other), keys, Check::UntrustedSignature},
        {"signed for another product", signedReply(reply(kExpires), "dm", key), keys, Check::OtherProduct},
        {"signed for a product outside the catalogue", signedReply(reply(kExpires), "zz", key), keys,
         Check::UntrustedSignature},
        {"expired", good, keys, Check::Expired, "vs", parseRfc3339("2030-01-31T12:00:00Z").value()},
        {"expiry not RFC 3339", signedReply(reply(R"(,"expires":"31.01.2030")"), "vs", key), keys,
         Check::MalformedExpiry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.body, c.keys, c.product, c.now).refused, c.refused);
    }
}

TEST(SignedReply, ExpiryIsComparedInWholeSecondsOverEveryYearADateTimeCanName) {
    // A system clock that counts nanoseconds in 64 bits ends at
    // 2262-04-11T23:47:16.854775807Z; a date-time names any year 0000 to 9999.
    const TestSigningKey key(1);
    const std::chrono::system_clock::time_point latestNow =
        std::chrono::sys_days{2262y / 4 / 11} + 23h + 47min + 16s + 854775807ns;
    struct Case {
        const char* expires;
        std::chrono::system_clock::time_point now;
        bool expired;
    };
    const Case cases[] = {
        {"2030-01-01T00:00:01Z", kNow, false},      {"2030-01-01T00:00:01Z", kNow + 999ms, false},
        {"2030-01-01T00:00:01Z", kNow + 1s, true},  {"2030-01-01T00:00:00Z", kNow, true},
        {"2262-04-11T23:47:16Z", kNow, false},      {"2262-04-11T23:47:17Z", kNow, false},
        {"2262-04-11T23:47:16Z", latestNow, true},  {"2262-04-11T23:47:17Z", latestNow, false},
        {"5000-01-01T00:00:00Z", kNow, false},      {"9999-12-31T23:59:59Z", kNow, false},
        {"9999-12-31T23:59:59-23:59", kNow, false}, {"9999-12-31T23:59:59Z", latestNow, false},
        {"0001-01-01T00:00:00Z", kNow, true},       {"0000-01-01T00:00:00Z", kNow, true},
        {"0000-01-01T00:00:00+23:59", kNow, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expires);
        const std::string body =
            signedReply(reply(std::string(R"(,"expires":")") + c.expires + "\""), "vs", key);
        // Expired by more than a day, the clock rather than the reply is taken to be wrong.
        const bool clockWrong =
            c.expired &&
            std::chrono::floor<std::chrono::seconds>(c.now) - *parseRfc3339(c.expires) >= kClockTolerance;
        EXPECT_EQ(
            read(body, {key.publicKey()}, "vs", c.now).refused,
            c.expired ? std::optional<Check>(clockWrong ? Check::ClockWrong : Check::Expired) : std::nullopt);
    }
}

TEST(SignedReply, RefusalNamesTheProductItWasSignedFor) {
    const TestSigningKey key(1);
    try {
        readDistributionReply(signedReply(reply(), "orveknavigator", key), "vs", {key.publicKey()}, kNow);
        FAIL() << "accepted";
    } catch (const ReplyRefused& refused) {
        EXPECT_EQ(refused.check, Check::OtherProduct);
        EXPECT_EQ(refused.signedProduct, "orveknavigator");
        EXPECT_STREQ(refused.what(), R"(distribution reply: signed for product "orveknavigator", not "vs")");
    }
}

TEST(SignedReply, ServerErrorsNeedNoSignature) {
    const TestSigningKey key(1);
    try {
        readDistributionReply(R"({"X-Message-Error":404})", "vs", {key.publicKey()}, kNow);
        FAIL() << "accepted";
    } catch (const ErrorClass& error) {
        EXPECT_EQ(error.kind, ErrorClass::kServerError);
        EXPECT_EQ(error.code, 404);
    }
}

TEST(SignedReply, AnUnreadableReplyIsAReadFailureBeforeAnySignatureCheck) {
    const TestSigningKey key(1);
    const std::string good = signedReply(reply(), "vs", key);
    for (const std::string& body :
         {replaced(good, "5000", "5000.0"), replaced(good, R"("sha1")", R"("sha2")")}) {
        try {
            readDistributionReply(body, "vs", {key.publicKey()}, kNow);
            ADD_FAILURE() << "accepted";
        } catch (const ReplyRefused&) {
            ADD_FAILURE() << "refused for its signature";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("distribution reply: "));
        }
    }
}

TEST(CanonicalReplyText, SecondVersionAddsTheSha256ValuesAndTheIssueTime) {
    SignedReplyValues values = sampleValues();
    const std::vector<std::string> sha256s = {std::string(64, 'a'), std::string(64, 'b')};
    const std::string sha256(64, 'f');
    values.fileSha256 = sha256;
    values.blockSha256s = std::span<const std::string>(sha256s);
    values.issued = "2030-01-24T12:00:00Z";
    values.expires = "2030-01-31T12:00:00Z";
    EXPECT_EQ(canonicalReplyText(values),
              "veltrano-reply-signature 2\n"
              "product 2:vs\n"
              "version 6:2.5 \xCE\xB2\n"
              "fileurl 13:/vs/setup.exe\n"
              "filename 9:setup.exe\n"
              "filesize 4:5000\n"
              "sha1-block-size 4:4096\n"
              "sha1 40:0123456789abcdef0123456789abcdef01234567\n"
              "sha256 64:" +
                  sha256 +
                  "\n"
                  "servers 2\n"
                  "13:http://a.test\n"
                  "13:http://b.test\n"
                  "sha1-parts 2\n"
                  "4:aa11\n"
                  "4:bb22\n"
                  "sha256-parts 2\n"
                  "64:" +
                  sha256s[0] +
                  "\n"
                  "64:" +
                  sha256s[1] +
                  "\n"
                  "issued 20:2030-01-24T12:00:00Z\n"
                  "expires 20:2030-01-31T12:00:00Z\n");
    // The release text: the release's values alone, without servers or validity.
    EXPECT_EQ(canonicalReleaseText(values),
              "veltrano-release-signature 1\n"
              "product 2:vs\n"
              "version 6:2.5 \xCE\xB2\n"
              "fileurl 13:/vs/setup.exe\n"
              "filename 9:setup.exe\n"
              "filesize 4:5000\n"
              "sha1-block-size 4:4096\n"
              "sha1 40:0123456789abcdef0123456789abcdef01234567\n"
              "sha256 64:" +
                  sha256 +
                  "\n"
                  "sha1-parts 2\n"
                  "4:aa11\n"
                  "4:bb22\n"
                  "sha256-parts 2\n"
                  "64:" +
                  sha256s[0] +
                  "\n"
                  "64:" +
                  sha256s[1] + "\n");
    // Each of the newer values alone moves the text to the second version.
    for (int which = 0; which < 3; ++which) {
        SignedReplyValues one = sampleValues();
        if (which == 0) one.fileSha256 = sha256;
        if (which == 1) one.blockSha256s = std::span<const std::string>(sha256s);
        if (which == 2) one.issued = "2030-01-24T12:00:00Z";
        EXPECT_THAT(canonicalReplyText(one), ::testing::StartsWith("veltrano-reply-signature 2\n"));
    }
}

// A reply signed before SHA-256 verifies as the first version, and an
// installer with keys then refuses it for its missing SHA-256 alone.
TEST(SignedReply, AFirstVersionReplyVerifiesButLacksSha256) {
    const TestSigningKey key(1);
    const std::string old =
        std::string(R"({"version":"2.5","fileurl":"/vs/setup.exe","filename":"setup.exe",)") +
        R"("filesize":5000,"sha1-block-size":4096,)" +
        R"("sha1":"0123456789abcdef0123456789abcdef01234567",)" +
        R"("servers":["http://a.test"],"sha1-parts":["aa11","bb22"]})";
    EXPECT_EQ(read(signedReply(old, "vs", key), {key.publicKey()}).refused, Check::MissingSha256);
    EXPECT_EQ(read(replaced(signedReply(old, "vs", key), "aa11", "aa12"), {key.publicKey()}).refused,
              Check::UntrustedSignature);
    EXPECT_FALSE(read(old, {}).refused);
}

// With release keys, the release's own values need an offline key's
// signature beside the online one.
TEST(ReleaseSignatures, RefusedUnlessAReleaseKeySignedThisRelease) {
    const TestSigningKey online(1), release(2), oldRelease(3), stranger(4);
    const std::string body = reply(kExpires);
    const auto released = [&](const std::string& values, std::vector<const TestSigningKey*> keys) {
        return signedReply(test::withReleaseSignatures(values, "vs", keys), "vs", online);
    };
    const std::string good = released(body, {&release});
    // Another release: other file, other digests.
    const std::string otherRelease = replaced(replaced(body, "/vs/setup.exe", "/vs/old.exe"), "aa11", "cc33");
    const std::string otherReleased = test::withReleaseSignatures(otherRelease, "vs", {&release});
    const std::string otherSignatures =
        otherReleased.substr(otherReleased.find(R"("release-signatures")"),
                             otherReleased.rfind(']') + 1 - otherReleased.find(R"("release-signatures")"));
    struct Case {
        const char* name;
        std::string body;
        std::optional<Check> refused;
        std::string logged;
    };
    const Case cases[] = {
        {"both signatures", good, std::nullopt, ""},
        {"the old and the new release key (rotation)", released(body, {&oldRelease, &release}), std::nullopt,
         ""},
        {"only the online signature", signedReply(body, "vs", online), Check::MissingRelease,
         "signed by the online key only"},
        {"an empty list", signedReply(replaced(body, "{", R"({"release-signatures":[],)"), "vs", online),
         Check::MissingRelease, "signed by the online key only"},
        {"release signatures of another release copied in",
         signedReply(replaced(body, "{", "{" + otherSignatures + ","), "vs", online), Check::UntrustedRelease,
         "they belong to another release"},
        {"release values changed after release signing, signed again online",
         signedReply(replaced(test::withReleaseSignatures(body, "vs", {&release}), "\"2.5\"", "\"2.6\""),
                     "vs", online),
         Check::UntrustedRelease, "they belong to another release"},
        {"mirrors changed and signed online: the release stands",
         signedReply(
             replaced(test::withReleaseSignatures(body, "vs", {&release}), "http://b.test", "http://c.test"),
             "vs", online),
         std::nullopt, ""},
        {"signed by an untrusted release key", released(body, {&stranger}), Check::UntrustedRelease,
         "by none of the 2 release keys"},
        {"a release signature that is no signature",
         signedReply(replaced(body, "{", R"({"release-signatures":["bm90"],)"), "vs", online),
         Check::MalformedSignature, "release signatures"},
    };
    ReplyTrust trust;
    trust.keys = {online.publicKey()};
    trust.releaseKeys = {release.publicKey(), oldRelease.publicKey()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            readDistributionReply(c.body, "vs", trust, kNow);
            EXPECT_FALSE(c.refused) << "accepted";
        } catch (const ReplyRefused& refused) {
            EXPECT_EQ(refused.check, c.refused) << refused.what();
            EXPECT_THAT(refused.what(), ::testing::HasSubstr(c.logged));
        }
        // Without release keys every one of them reads as before.
        ReplyTrust online = trust;
        online.releaseKeys.clear();
        if (c.refused != Check::MalformedSignature) {
            EXPECT_NO_THROW(readDistributionReply(c.body, "vs", online, kNow));
        }
    }
}

// The validity runs from "issued" to "expires"; a clock more than a day
// outside it is taken to be wrong, unless the https server's date is inside.
TEST(SignedReply, TheClockIsJudgedAgainstTheValidity) {
    const TestSigningKey key(1);
    const std::string body =
        signedReply(reply(R"(,"issued":"2030-01-24T12:00:00Z","expires":"2030-01-31T12:00:00Z")"), "vs", key);
    const auto at = [](const char* text) { return parseRfc3339(text).value(); };
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point now;
        std::optional<std::chrono::sys_seconds> builtAt;
        std::optional<std::chrono::sys_seconds> serverDate;
        std::optional<Check> refused;
    };
    const Case cases[] = {
        {"inside", at("2030-01-25T00:00:00Z"), std::nullopt, std::nullopt, std::nullopt},
        {"an hour before the issue (skew)", at("2030-01-24T11:00:00Z"), std::nullopt, std::nullopt,
         std::nullopt},
        {"two days before the issue", at("2030-01-22T12:00:00Z"), std::nullopt, std::nullopt,
         Check::ClockWrong},
        {"an hour after the expiry", at("2030-01-31T13:00:00Z"), std::nullopt, std::nullopt, Check::Expired},
        {"years after the expiry", at("2033-01-31T13:00:00Z"), std::nullopt, std::nullopt, Check::ClockWrong},
        {"years ahead, the server's date inside", at("2033-01-31T13:00:00Z"), std::nullopt,
         at("2030-01-26T00:00:00Z"), std::nullopt},
        {"years ahead, the server's date outside too", at("2033-01-31T13:00:00Z"), std::nullopt,
         at("2030-02-26T00:00:00Z"), Check::ClockWrong},
        {"years ahead, the server's date far past any clock", at("2033-01-31T13:00:00Z"), std::nullopt,
         at("9999-12-31T23:59:59Z"), Check::ClockWrong},
        {"years behind, the server's date inside", at("2027-01-01T00:00:00Z"), std::nullopt,
         at("2030-01-26T00:00:00Z"), std::nullopt},
        {"expired before the build, whatever the clock", at("2030-01-25T00:00:00Z"),
         at("2030-02-01T00:00:00Z"), at("2030-01-26T00:00:00Z"), Check::ExpiredBeforeBuild},
        {"inside, built before", at("2030-01-25T00:00:00Z"), at("2030-01-01T00:00:00Z"), std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyTrust trust;
        trust.keys = {key.publicKey()};
        trust.builtAt = c.builtAt;
        trust.serverDate = c.serverDate;
        try {
            readDistributionReply(body, "vs", trust, c.now);
            EXPECT_FALSE(c.refused) << "accepted";
        } catch (const ReplyRefused& refused) {
            EXPECT_EQ(refused.check, c.refused) << refused.what();
            if (refused.check == Check::ClockWrong) {
                // Both times named.
                EXPECT_THAT(
                    refused.what(),
                    ::testing::HasSubstr(formatRfc3339(std::chrono::floor<std::chrono::seconds>(c.now))));
                EXPECT_THAT(refused.what(), ::testing::HasSubstr("expires 2030-01-31T12:00:00Z"));
            }
        }
    }
    EXPECT_EQ(read(signedReply(reply(R"(,"issued":"24.01.2030")" + kExpires), "vs", key), {key.publicKey()})
                  .refused,
              Check::MalformedIssued);
}

TEST(HttpDate, ReadsThePreferredFormOnly) {
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), parseRfc3339("1994-11-06T08:49:37Z"));
    EXPECT_EQ(parseHttpDate(" Thu, 31 Jan 2030 12:00:00 GMT\r"), parseRfc3339("2030-01-31T12:00:00Z"));
    for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                            "Sun, 31 Feb 2030 12:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseHttpDate(bad));
    }
}

}  // namespace
}  // namespace veltrano
