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
        {"f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0", "f1f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbc"},
        {R"("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbc"])", R"("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"])"},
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
        {"a list beside a signature", replaced(both, "{", "{\"signature\":\"" + signatureValue + "\","),
         {third.publicKey(), key.publicKey()}, std::nullopt},
        {"an empty list", replaced(reply(kExpires), "{", R"({"signatures":[],)"), keys, Check::Unsigned},
        {"a list with an entry that is no signature",
         replaced(both, R"("signatures":[")", R"("signatures":["bm90IGEgc2lnbmF0dXJl",")"), keys,
         Check::MalformedSignature},
        {"a list that is a text", replaced(reply(kExpires), "{", "{\"signatures\":\"" + signatureValue + "\","),
         keys, Check::Unsigned},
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
        {"2030-01-01T00:00:01Z", kNow, false},
        {"2030-01-01T00:00:01Z", kNow + 999ms, false},
        {"2030-01-01T00:00:01Z", kNow + 1s, true},
        {"2030-01-01T00:00:00Z", kNow, true},
        {"2262-04-11T23:47:16Z", kNow, false},
        {"2262-04-11T23:47:17Z", kNow, false},
        {"2262-04-11T23:47:16Z", latestNow, true},
        {"2262-04-11T23:47:17Z", latestNow, false},
        {"5000-01-01T00:00:00Z", kNow, false},
        {"9999-12-31T23:59:59Z", kNow, false},
        {"9999-12-31T23:59:59-23:59", kNow, false},
        {"9999-12-31T23:59:59Z", latestNow, false},
        {"0001-01-01T00:00:00Z", kNow, true},
        {"0000-01-01T00:00:00Z", kNow, true},
        {"0000-01-01T00:00:00+23:59", kNow, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expires);
        const std::string body = signedReply(reply(std::string(R"(,"expires":")") + c.expires + "\""), "vs", key);
        // Expired by more than a day, the clock rather than the reply is taken to be wrong.
        const bool clockWrong =
            c.expired && std::chrono::floor<std::chrono::seconds>(c.now) - *parseRfc3339(c.expires) >= kClockTolerance;
        EXPECT_EQ(read(body, {key.publicKey()}, "vs", c.now).refused,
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

}  // namespace
}  // namespace veltrano
