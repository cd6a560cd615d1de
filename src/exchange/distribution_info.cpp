/*
 * Asks the distribution server for a product's installer file and turns the JSON answer into a
 * DistributionInfo, or throws. fetchDistributionInfo parses the trusted keys, makes the request
 * and hands the body to readDistributionReply, which checks the fields and, with keys, gathers the
 * signed values for checkSignature. That runs in a fixed order: the reply's signature, its
 * validity in time, the presence of block SHA-256 values, the release signature. Failures leave as
 * exceptions: ErrorClass for a failed request or a server's error code, ReplyRefused for a failed
 * check, other runtime errors for the rest. ErrorClass is no runtime_error, so handlers must name
 * it separately.
 */
#include "exchange/distribution_info.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "downloader/download_job.h"
#include "exchange/http_request.h"
#include "exchange/sign_in_page.h"
#include "exchange/utc_time.h"
#include "support/diagnostic_log.h"
#include "support/sha256.h"
#include "support/text.h"
#include "transport/connection_policy.h"

namespace veltrano {

namespace {

// For a reply that cannot be read, as against one that a check refuses: a plain runtime_error,
// which fetchDistributionInfo may still replace with SignInRequired when the body is no reply
// document.
[[noreturn]] void readFailure(const std::string& what) {
    throw std::runtime_error("distribution reply: " + what);
}

[[noreturn]] void refuse(ReplyRefused::Check check, const std::string& what, std::string product = {}) {
    throw ReplyRefused(check, "distribution reply: " + what, std::move(product));
}

// The result refers to the value inside the optional, so a caller may move it out, as is done with
// the server and block lists.
template <class T>
T& required(std::optional<T>& value, const char* key) {
    if (!value) readFailure(std::string("\"") + key + "\" is missing");
    return *value;
}

// The range from '\t' to '\r' holds tab, line feed, vertical tab, form feed and carriage return:
// with the space, what isspace accepts in the C locale, whatever locale is set.
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A whole decimal 32-bit integer: white space around it and a leading sign
// allowed, nothing else.
std::optional<int32_t> parseInt32(std::string_view text) {
    while (!text.empty() && isCSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isCSpace(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // One more than the largest int32_t, but the magnitude of the smallest, so the loop lets it
    // through: "-2147483648" is accepted, while "2147483648" is turned down after the loop.
    // Testing after each digit also keeps value far from overflowing int64_t, however long the
    // text is.
    constexpr int64_t kLimit = int64_t{1} << 31;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > kLimit) return std::nullopt;
    }
    if (negative) return static_cast<int32_t>(-value);
    if (value == kLimit) return std::nullopt;
    return static_cast<int32_t>(value);
}

int32_t readInt32(const std::string& value, const char* key) {
    const std::optional<int32_t> number = parseInt32(value);
    if (!number) readFailure(std::string("\"") + key + "\" is not a 32-bit integer");
    return *number;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Either letter case passes and is kept as sent, unlike the SHA-256 values, which must be
// lowercase.
const std::string& readSha1(const std::string& text) {
    if (text.empty()) readFailure("\"sha1\" is empty");
    for (char c : text) {
        if (!isHexDigit(c)) readFailure("\"sha1\" holds a character other than a hexadecimal digit");
    }
    return text;
}

// Tries the signatures against each key, since a signature does not say which key made it; one
// match is enough. During a key rotation a reply signed with both the old and the new key
// therefore passes where only one of them is known. No signatures or no keys gives false.
bool signedByAny(const std::string& text, const std::vector<ReplySignature>& signatures,
                 const std::vector<ReplyPublicKey>& keys) {
    for (const ReplySignature& signature : signatures) {
        for (const ReplyPublicKey& key : keys) {
            if (signatureMatches(text, signature, key)) return true;
        }
    }
    return false;
}

// Decoded signatures, each once; at most kMaxReplySignatures.
std::vector<ReplySignature> decodedSignatures(const std::vector<std::string_view>& texts, const char* what) {
    using Check = ReplyRefused::Check;
    // Counted before duplicates are dropped, so 17 copies of one signature are refused too. The
    // limit bounds the work of signedByAny to 16 verifications per key.
    if (texts.size() > kMaxReplySignatures) {
        refuse(Check::MalformedSignature,
               std::string("it carries more than ") + std::to_string(kMaxReplySignatures) + " " + what);
    }
    std::vector<ReplySignature> signatures;
    for (std::string_view text : texts) {
        const std::optional<ReplySignature> signature = parseReplySignature(text);
        if (!signature)
            refuse(Check::MalformedSignature,
                   std::string("one of its ") + what + " is not base64 of a 64-byte Ed25519 signature");
        // Compared after decoding, so a signature given both as "signature" and within
        // "signatures" is verified once per key.
        if (std::find(signatures.begin(), signatures.end(), *signature) == signatures.end())
            signatures.push_back(*signature);
    }
    return signatures;
}

// The reply's signatures: "signature" first, then the entries of
// "signatures", each once.
std::vector<ReplySignature> replySignatures(const ReplyDocument& document) {
    using Check = ReplyRefused::Check;
    std::vector<std::string_view> texts;
    if (document.signature) texts.emplace_back(*document.signature);
    if (document.signatures)
        texts.insert(texts.end(), document.signatures->begin(), document.signatures->end());
    // An empty "signatures" list adds nothing above, so without "signature" it counts as unsigned,
    // just like a reply with neither key.
    if (texts.empty()) refuse(Check::Unsigned, "unsigned: it has no \"signature\" or \"signatures\"");
    return decodedSignatures(texts, "signatures");
}

// The release keys' check: the release's own values, signed offline.
void checkReleaseSignature(const SignedReplyValues& values, const ReplyDocument& document,
                           const std::vector<ReplyPublicKey>& releaseKeys) {
    using Check = ReplyRefused::Check;
    if (!document.releaseSignatures || document.releaseSignatures->empty())
        refuse(Check::MissingRelease,
               "signed by the online key only: it has no \"release-signatures\", and this installer trusts "
               "release keys");
    // These go through the same limit of 16, counted apart from the reply's own signatures.
    const std::vector<std::string_view> texts(document.releaseSignatures->begin(),
                                              document.releaseSignatures->end());
    if (!signedByAny(canonicalReleaseText(values), decodedSignatures(texts, "release signatures"),
                     releaseKeys))
        refuse(Check::UntrustedRelease,
               "its \"release-signatures\" are by none of the " + std::to_string(releaseKeys.size()) +
                   " release keys for this release: they belong to another release, or its release values "
                   "changed since they were signed");
}

// The offset is clock minus server date, so a positive one means a fast clock: 90 s gives "ahead
// by 90 s", -90 s gives "behind by 90 s".
std::string offsetText(std::chrono::seconds offset) {
    const auto magnitude = offset < std::chrono::seconds{0} ? -offset : offset;
    return std::string(offset < std::chrono::seconds{0} ? "behind by " : "ahead by ") +
           std::to_string(magnitude.count()) + " s";
}

// Whether the reply is valid now: expiry and issue, the build time as a lower
// bound of the real time, and the clock judged against the validity.
void checkValidity(const SignedReplyValues& values, const ReplyTrust& trust,
                   std::chrono::system_clock::time_point clock) {
    using Check = ReplyRefused::Check;
    using std::chrono::sys_seconds;
    // Without an expiry, a reply once signed could be replayed for ever, to
    // send installers to an old version.
    if (!values.expires) refuse(Check::MissingExpiry, "signed, but without \"expires\"");
    const std::optional<sys_seconds> expiry = parseRfc3339(*values.expires);
    if (!expiry) refuse(Check::MalformedExpiry, "\"expires\" is not an RFC 3339 date-time");
    std::optional<sys_seconds> issued;
    if (values.issued) {
        issued = parseRfc3339(*values.issued);
        if (!issued) refuse(Check::MalformedIssued, "\"issued\" is not an RFC 3339 date-time");
    }
    // The real time is past the build: a reply that had expired by then is
    // old whatever this computer's clock says.
    if (trust.builtAt && *expiry <= *trust.builtAt)
        refuse(Check::ExpiredBeforeBuild, "expired at " + std::string(*values.expires) +
                                              ", before this installer was built (" +
                                              formatRfc3339(*trust.builtAt) + ")");
    // Whole seconds, the unit of the parsed times. floor rounds toward the past even for a clock
    // set before 1970, where a plain cast would round forward.
    const sys_seconds now = std::chrono::floor<std::chrono::seconds>(clock);
    const bool expired = hasPassed(*expiry, clock);
    const bool early = issued && now < *issued;
    // A clock inside the validity is accepted at once, even one that lies before the build time;
    // the build comparison below matters only once the clock has missed the validity.
    if (!expired && !early) return;
    // Past the expiry the tolerance ends at exactly 24 hours, before the issue only beyond them.
    // With an expiry at 12:00 on the 10th, a clock at 11:59 on the 11th leaves the reply merely
    // Expired, and one at 12:00 on the 11th is taken to be wrong. A clock that is early and also
    // before the build is wrong by any margin.
    const bool clockWrong = (expired && now - *expiry >= kClockTolerance) ||
                            (early && *issued - now > kClockTolerance) ||
                            (trust.builtAt && now < *trust.builtAt);
    if (!clockWrong) {
        // The tolerance gives no extra lifetime: a reply one minute past its expiry is refused,
        // and the server's date is not consulted for it.
        if (expired) refuse(Check::Expired, "expired at " + std::string(*values.expires));
        // Issued a little ahead of this clock: ordinary skew.
        return;
    }
    const std::string validity =
        "issued " + std::string(values.issued.value_or("?")) + ", expires " + std::string(*values.expires);
    // The server's date must itself fall inside the validity and not before the build. For a reply
    // valid from 1 to 8 May, a clock at 20 May and a server date of 3 May at the same time of day,
    // the reply is accepted and the log says "ahead by 1468800 s", which is 17 days. Without a
    // server date the refusal below follows.
    if (trust.serverDate && *trust.serverDate < *expiry && (!issued || *trust.serverDate >= *issued) &&
        (!trust.builtAt || *trust.serverDate >= *trust.builtAt)) {
        logLine(
            "distribution reply: this computer's clock (%s) lies outside the reply's validity (%s); the "
            "server's date over https (%s) lies inside it: accepted, the clock is %s",
            formatRfc3339(now), validity, formatRfc3339(*trust.serverDate),
            offsetText(now - *trust.serverDate));
        return;
    }
    refuse(Check::ClockWrong, "this computer's clock (" + formatRfc3339(now) +
                                  ") lies outside the reply's validity (" + validity +
                                  ") by more than a day: the clock looks wrong");
}

// The checks a reply passes when the installer trusts keys, each refusal
// naming the one that failed.
void checkSignature(SignedReplyValues values, const ReplyDocument& document, const ReplyTrust& trust,
                    std::chrono::system_clock::time_point now) {
    using Check = ReplyRefused::Check;
    const std::vector<ReplyPublicKey>& keys = trust.keys;
    const std::vector<ReplySignature> signatures = replySignatures(document);
    // Comes before the other checks because the expiry, the issue time and the digests are the
    // reply's own claims: until a trusted key is known to have signed them, they prove nothing.
    if (!signedByAny(canonicalReplyText(values), signatures, keys)) {
        // A reply that one of our keys signed for another product of the
        // catalogue is named as such; anything else is one failure.
        const std::string asked(values.product);
        // Catalogue numbers start at 1. Only the product is exchanged, in this function's own copy
        // of the values, so a match means that the reply differs from an acceptable one in its
        // product alone. The search just picks the refusal: the branch ends in a throw whatever it
        // finds.
        for (uint32_t index = 1; index <= ProductCatalogue::count(); ++index) {
            ProductCatalogue other;
            other.index = index;
            const std::string code = utf16ToUtf8(other.code());
            if (code == asked) continue;
            values.product = code;
            if (signedByAny(canonicalReplyText(values), signatures, keys)) {
                refuse(Check::OtherProduct, "signed for product \"" + code + "\", not \"" + asked + "\"",
                       code);
            }
        }
        refuse(Check::UntrustedSignature, "signed by none of the " + std::to_string(keys.size()) +
                                              " trusted keys, or changed since it was signed");
    }
    // Reached only when a signature matched the values with the product that was asked for, since
    // the branch above cannot fall through.
    checkValidity(values, trust, now);
    // SHA-1 blocks alone can be swapped for colliding twins.
    if (!values.blockSha256s) refuse(Check::MissingSha256, "signed, but without \"sha256-parts\"");
    // Without release keys, the signature by one of trust.keys is the only one needed.
    if (!trust.releaseKeys.empty()) checkReleaseSignature(values, document, trust.releaseKeys);
}

}  // namespace

// Any kind but kServerError reads as a download error: kind 1 with code 28 gives "download error
// 28". The text is built here and kept in the object, so that what() can be noexcept and its
// pointer lasts as long as the exception.
ErrorClass::ErrorClass(int32_t kind, int32_t code)
    : kind(kind),
      code(code),
      message_((kind == kServerError ? "server error " : "download error ") + std::to_string(code)) {}

const char* ErrorClass::what() const noexcept { return message_.c_str(); }

// Of the refusals raised here, only OtherProduct fills signedProduct; for the others it stays
// empty.
ReplyRefused::ReplyRefused(Check check, const std::string& what, std::string signedProduct)
    : std::runtime_error(what), check(check), signedProduct(std::move(signedProduct)) {}

DistributionInfo readDistributionReply(std::string_view body, std::string_view productCode,
                                       const ReplyTrust& trust, std::chrono::system_clock::time_point now) {
    ReplyDocument document = readReplyDocument(body);
    // Looked at before any field is required, because an error reply need not carry the file's
    // fields. It also wins over a reply that has them. A value that is no 32-bit integer ends as a
    // read failure, not as a server error.
    if (document.messageError) {
        throw ErrorClass(ErrorClass::kServerError, readInt32(*document.messageError, "X-Message-Error"));
    }

    DistributionInfo info;
    // Held as the reply's own UTF-8 for the signed values further down: info keeps the version
    // only as UTF-16, and the file name not at all.
    const std::string& version = required(document.version, "version");
    info.version = utf8ToUtf16(version);
    info.fileUrl = required(document.fileUrl, "fileurl");
    const std::string& fileName = required(document.fileName, "filename");
    info.fileSize = readInt32(required(document.fileSize, "filesize"), "filesize");
    info.blockSize = readInt32(required(document.blockSize, "sha1-block-size"), "sha1-block-size");
    // Refused before any file is made for the download.
    if (info.blockSize > DownloadJob::kMaxBlockSize)
        readFailure("\"sha1-block-size\" is above " + std::to_string(DownloadJob::kMaxBlockSize) +
                    ", the largest block the installer downloads");
    info.fileSha1 = readSha1(required(document.fileSha1, "sha1"));
    // Moved, not copied: from here on info alone holds the list, so the signed values must take it
    // from there and not from the document. The same goes for the block hashes.
    info.servers = std::move(required(document.servers, "servers"));
    // Each server is fetched as itself followed by the file's path.
    for (const std::string& server : info.servers)
        if (namesOtherProtocol(server + info.fileUrl))
            readFailure("a server's address is neither http nor https");
    info.blockHashes = std::move(required(document.blockHashes, "sha1-parts"));
    // The SHA-256 values, when there, are compared exactly: anything but the
    // form they are computed in could never match.
    if (document.fileSha256) {
        if (!isSha256Text(*document.fileSha256))
            readFailure("\"sha256\" is not 64 lowercase hexadecimal digits");
        info.fileSha256 = *document.fileSha256;
    }
    // A reply without the list is let through here; when keys are trusted, checkSignature refuses
    // it later as MissingSha256.
    if (document.blockSha256s) {
        for (const std::string& digest : *document.blockSha256s)
            if (!isSha256Text(digest))
                readFailure("a \"sha256-parts\" entry is not 64 lowercase hexadecimal digits");
        info.blockSha256s = *document.blockSha256s;
    }
    // trust.keys alone decides this: when it is empty, no signature, time or release check runs,
    // whatever else trust holds.
    if (trust.keys.empty()) return info;

    // Filled from what info is about to return, apart from the product, the reply's UTF-8 texts
    // and its times, so the signature is checked over the very values the installer goes on to
    // use.
    SignedReplyValues signedValues;
    signedValues.product = productCode;
    signedValues.version = version;
    signedValues.fileUrl = info.fileUrl;
    signedValues.fileName = fileName;
    signedValues.fileSize = info.fileSize;
    signedValues.blockSize = info.blockSize;
    signedValues.fileSha1 = info.fileSha1;
    signedValues.servers = info.servers;
    signedValues.blockHashes = info.blockHashes;
    // The optional values are tested in the document, not in info, where an absent "sha256-parts"
    // and an empty one look the same. Only an absent one may stay unset, as that is what
    // checkSignature refuses.
    if (document.expires) signedValues.expires = *document.expires;
    if (document.fileSha256) signedValues.fileSha256 = *document.fileSha256;
    if (document.blockSha256s) signedValues.blockSha256s = std::span<const std::string>(info.blockSha256s);
    if (document.issued) signedValues.issued = *document.issued;
    // Each refusal is an exception, so with keys info is returned only once all the checks have
    // passed.
    checkSignature(signedValues, document, trust, now);
    return info;
}

// Leaves releaseKeys, builtAt and serverDate empty: no release signature is asked for, and a clock
// a day or more past the expiry ends as ClockWrong, with no server date to settle it.
DistributionInfo readDistributionReply(std::string_view body, std::string_view productCode,
                                       const std::vector<ReplyPublicKey>& keys,
                                       std::chrono::system_clock::time_point now) {
    ReplyTrust trust;
    trust.keys = keys;
    return readDistributionReply(body, productCode, trust, now);
}

// Without keys neither the product code nor the time is ever looked at, so empty ones do.
DistributionInfo parseDistributionReply(std::string_view body) {
    return readDistributionReply(body, "", ReplyTrust{}, {});
}

namespace {

// Removes the characters wherever they stand, not only at the ends: "ab", a line break and "X: 1"
// become "abX: 1", which can no longer start a second header.
std::u16string withoutLineBreaks(std::u16string text) {
    std::erase_if(text, [](char16_t c) { return c == u'\r' || c == u'\n'; });
    return text;
}

}  // namespace

std::string distributionEndpoint(const ProductCatalogue& product, const BuildSettings& settings) {
    return product.usesBrowserEndpoint()
               ? settings.scheme + "://" + settings.browserHost + "/distr/info"
               : settings.scheme + "://" + settings.catalogueHost + "/program_downloader.php";
}

// Parses the whole body and drops the result. Only a runtime_error means no; running out of memory
// still reaches the caller.
bool isReplyDocument(std::string_view body) {
    try {
        readReplyDocument(body);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::vector<std::string> distributionRequestHeaders(const ProductCatalogue& product,
                                                    const std::u16string& partnerId) {
    // An empty value leaves the line ending in its colon; libcurl then sends no such header.
    // Line breaks are dropped from the tag's value: it must stay one header line.
    return {utf16ToUtf8(u"partnerId:" + withoutLineBreaks(partnerId)),
            utf16ToUtf8(u"product:" + withoutLineBreaks(product.code()))};
}

DistributionInfo fetchDistributionInfo(const ProductCatalogue& product, const std::u16string& partnerId,
                                       const ProxySettings& proxy, const BuildSettings& settings,
                                       std::stop_token cancel) {
    ReplyTrust trust;
    try {
        // Parsed before the request, so that with malformed keys nothing is sent at all.
        trust.keys = parseReplyKeys(settings.replyKeys);
        trust.releaseKeys = parseReplyKeys(settings.releaseKeys);
    } catch (const std::invalid_argument& error) {
        // A malformed key must not leave replies unchecked.
        logLine("distribution reply: the installer's reply keys are malformed: %s", error.what());
        // Logged just above because this throw lies outside the try block below, whose handlers
        // log the other failures.
        throw ReplyRefused(
            ReplyRefused::Check::MalformedKeys,
            std::string("distribution reply: the installer's reply keys are malformed: ") + error.what());
    }
    ResponseBody reply;
    // Must be set before the request: a body that would pass the limit is cut off while it
    // arrives, which sets overflowed and makes libcurl end the transfer.
    reply.limit = kMaxDistributionReplyBytes;
    std::string errorText;
    HttpRequestReport report;
    const std::string endpoint = distributionEndpoint(product, settings);
    // Reports failure by its result and does not throw. A cancelled transfer also gives a nonzero
    // result and so ends as an ErrorClass below.
    const int result = httpRequest(endpoint, distributionRequestHeaders(product, partnerId), proxy, reply,
                                   errorText, std::move(cancel), settings.requestLimits, &report);
    // An answer that is no JSON at all may be a network's sign-in page.
    const auto refuseSignInPage = [&] {
        // Returns normally when the answer is no sign-in page, so each caller must go on to raise
        // its own failure.
        if (const std::optional<std::string> cause = signInPageCause(report.head, endpoint, reply.text))
            throw SignInRequired("distribution reply: a sign-in page of the network instead: " + *cause);
    };
    try {
        // Before anything else: the proxy's own error page is no reply, and a
        // refused tunnel no failure of the server.
        if (report.proxyRefused)
            throw ProxyRefused("distribution request: the proxy refused the installer (407)");
        // Has to precede the test of result: the cut-off transfer also fails with libcurl's write
        // error and would otherwise be reported as "download error 23". What arrived before the
        // cut is still in reply.text for the sign-in check.
        if (reply.overflowed) {
            refuseSignInPage();
            readFailure("larger than the accepted maximum");
        }
        if (result != 0) throw ErrorClass(ErrorClass::kDownloadError, result);
        trust.builtAt = settings.builtAt;
        // Only an authenticated server's date may overrule the clock.
        if (endpoint.starts_with("https://")) trust.serverDate = parseHttpDate(report.head.date);
        try {
            return readDistributionReply(reply.text, utf16ToUtf8(product.code()), trust,
                                         std::chrono::system_clock::now());
        } catch (const ReplyRefused&) {
            // A refused reply was read as a reply, so it is no sign-in page. ReplyRefused is
            // itself a runtime_error and must be caught ahead of the handler below.
            throw;
        } catch (const std::runtime_error&) {
            // A reply document with a missing or bad field keeps its read failure; only a body
            // that is none is examined as a sign-in page, and if it is not one either, the first
            // error goes on.
            if (!isReplyDocument(reply.text)) refuseSignInPage();
            throw;
        }
    } catch (const ErrorClass& error) {
        // For a server error the request itself succeeded, which leaves errorText empty, so the
        // line then ends after the code.
        logLine("distribution request: %s%s%s", error.what(), errorText.empty() ? "" : ": ", errorText);
        throw;
    } catch (const std::runtime_error& error) {
        // The user is shown "Internal Error." alone; the log says why, and
        // for a reply it cannot read, what answered (a 403 page, a proxy's
        // error page).
        const bool ownNotice = dynamic_cast<const ReplyRefused*>(&error) ||
                               dynamic_cast<const SignInRequired*>(&error) ||
                               dynamic_cast<const ProxyRefused*>(&error);
        // These three types already name their cause. A status of 0 means that no HTTP answer
        // came, so there is no status or content type to add.
        if (ownNotice || report.head.status == 0) {
            logLine("%s", error.what());
        } else {
            logLine("%s (HTTP status %d, Content-Type: %s)", error.what(), report.head.status,
                    report.head.contentType.empty() ? std::string("none") : report.head.contentType);
        }
        // Rethrows the original object: throwing error by name would cut it down to a
        // runtime_error and lose the type and the check that callers such as clockNoticeFor need.
        throw;
    }
}

}  // namespace veltrano
