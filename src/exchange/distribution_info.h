#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/product_catalogue.h"
#include "exchange/build_settings.h"
#include "exchange/reply_document.h"
#include "exchange/reply_signature.h"
#include "exchange/sign_in_page.h"
#include "transport/proxy_settings.h"

namespace veltrano {

// What the distribution server says about a product's installer file. The
// record refuses no value; DownloadJob decides whether they fit together.
struct DistributionInfo {
    std::u16string version;                // "version", shown in the status line
    std::string fileUrl;                   // "fileurl", path on every download server
    int32_t fileSize = 0;                  // "filesize"
    int32_t blockSize = 0;                 // "sha1-block-size"
    std::string fileSha1;                  // "sha1", hexadecimal digits only
    std::vector<std::string> servers;      // "servers", in the order they are tried
    std::vector<std::string> blockHashes;  // "sha1-parts", block 0 first
    // SHA-256 of the whole file and of each block, when the reply has them
    // (64 lowercase hexadecimal digits each; one per "sha1-parts" entry).
    std::string fileSha256;                 // "sha256"; empty: none
    std::vector<std::string> blockSha256s;  // "sha256-parts"; empty: none

    bool operator==(const DistributionInfo&) const = default;
};

// The workflow's own failure: the request itself failed (kind 1, code is
// libcurl's result code) or the server answered with "X-Message-Error" (kind
// 2, code is its value). Every other failure of the exchange, an unreadable
// reply above all, is a std::runtime_error.
class ErrorClass : public std::exception {
public:
    static constexpr int32_t kDownloadError = 1;
    static constexpr int32_t kServerError = 2;

    ErrorClass(int32_t kind, int32_t code);
    const char* what() const noexcept override;

    int32_t kind;
    int32_t code;

private:
    std::string message_;
};

// A reply that reads but fails a signature check. what() names the check.
class ReplyRefused : public std::runtime_error {
public:
    enum class Check {
        Unsigned,            // neither "signature" nor "signatures"
        MalformedSignature,  // one is not base64 of 64 bytes, or there are too many
        UntrustedSignature,  // no trusted key signed this reply (or it changed since)
        OtherProduct,        // a trusted key signed it for signedProduct
        MissingExpiry,       // signed, but without "expires"
        MalformedExpiry,     // "expires" is not an RFC 3339 date-time
        Expired,             // "expires" lies in the past
        MalformedKeys,       // the installer's own keys are not base64 keys
        MissingSha256,       // signed, but without "sha256-parts"
        MalformedIssued,     // "issued" is not an RFC 3339 date-time
        MissingRelease,      // release keys trusted, but no "release-signatures"
        UntrustedRelease,    // no release key signed this release's values
        ExpiredBeforeBuild,  // "expires" lies before the installer was built
        ClockWrong,          // the computer's clock lies outside the validity by more than a day
    };

    ReplyRefused(Check check, const std::string& what, std::string signedProduct = {});

    Check check;
    std::string signedProduct;
};

// What an installer trusts a reply by, and what it knows of the time.
struct ReplyTrust {
    // One of them signed the whole reply (its mirrors and validity too);
    // none: replies are read unsigned.
    std::vector<ReplyPublicKey> keys;
    // When any: one of them also signed the release's own values
    // ("release-signatures", canonicalReleaseText). Kept offline, so that the
    // key that renews replies every day cannot send installers to other files.
    std::vector<ReplyPublicKey> releaseKeys;
    // When the installer was built: the real time is no earlier.
    std::optional<std::chrono::sys_seconds> builtAt;
    // The "Date" of an answer that came over https: when the computer's clock
    // looks wrong, a date inside the reply's validity settles it.
    std::optional<std::chrono::sys_seconds> serverDate;
};

// How far the computer's clock may lie outside a reply's validity before it,
// rather than the reply, is taken to be wrong.
inline constexpr std::chrono::hours kClockTolerance{24};

// Most signatures a reply may carry ("signature" and the entries of
// "signatures" together): a key rotation needs two or three.
inline constexpr std::size_t kMaxReplySignatures = 16;

// The distribution request went through a proxy that answered 407: it wanted
// credentials the installer does not have or that it did not accept.
class ProxyRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a reply body and checks it as the installer does before acting on
// it. Throws ErrorClass (kind 2) when it carries "X-Message-Error" with an
// integer (such a reply needs no signature), std::runtime_error when it cannot
// be read (see readReplyDocument for the limits). With keys, the reply must
// carry signatures ("signature": one; "signatures": a list; both may be
// there, kMaxReplySignatures at most, each base64 of 64 bytes), one of which
// a trusted key made over its canonicalReplyText for productCode, and an
// "expires" that lies after `now`; else ReplyRefused. Without keys the
// signatures and the expiry are ignored.
DistributionInfo readDistributionReply(std::string_view body, std::string_view productCode,
                                       const std::vector<ReplyPublicKey>& keys,
                                       std::chrono::system_clock::time_point now);

// The same with everything an installer trusts. With keys, a signed reply
// must also carry "sha256-parts"; an "issued" it carries must be an RFC 3339
// date-time. With release keys, one of its "release-signatures" must be a
// release key's over canonicalReleaseText. Time: a reply that expired before
// builtAt is refused whatever `now` says; one whose validity ("issued" to
// "expires") `now` misses by more than kClockTolerance is refused as
// ClockWrong, unless serverDate lies inside it (then accepted, the clock's
// offset logged).
DistributionInfo readDistributionReply(std::string_view body, std::string_view productCode,
                                       const ReplyTrust& trust, std::chrono::system_clock::time_point now);

// Reads a reply body without keys: readDistributionReply for an installer
// built without VELTRANO_REPLY_KEYS.
DistributionInfo parseDistributionReply(std::string_view body);

// Where a product's distribution info is asked for: "/distr/info" on the
// browser host for a product of the browser endpoint (in the default products
// file, number 6), "/program_downloader.php" on the catalogue host for every
// other one, with the settings' scheme.
std::string distributionEndpoint(const ProductCatalogue& product, const BuildSettings& settings);

// The request's own header lines, in order: "partnerId:..." and "product:...".
std::vector<std::string> distributionRequestHeaders(const ProductCatalogue& product,
                                                    const std::u16string& partnerId);

// Whether a body is a JSON object as a reply is (readReplyDocument reads it),
// whatever keys it holds.
bool isReplyDocument(std::string_view body);

// Asks the distribution server for the product's installer file: one GET to
// the product's endpoint with its header lines. Throws ProxyRefused when a
// proxy refused the request with 407, ErrorClass (kind 1) when the request
// fails otherwise, SignInRequired when the answer is no JSON and is a
// network's sign-in page (signInPageCause), else as readDistributionReply
// with the settings' reply keys and the current time; a reply it cannot read
// or refuses, or a sign-in page, also writes one diagnostic log line naming
// the reason. cancel, when stopped during the request, ends it as a failed
// request.
DistributionInfo fetchDistributionInfo(const ProductCatalogue& product, const std::u16string& partnerId,
                                       const ProxySettings& proxy, const BuildSettings& settings,
                                       std::stop_token cancel = {});

}  // namespace veltrano
