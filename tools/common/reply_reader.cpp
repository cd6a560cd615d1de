/*
 * Fetches a distribution reply and reads it as an installer would, turning refusals and failed
 * transfers into UnusableReply with the reason. endpointUrl picks the path from the products in
 * use, fetchReply asks there and hands back the answer unread, and readReply parses a body, fills
 * a DownloadJob from it and has checkJob refuse what would start no download. Fetching and reading
 * are separate steps, so a body from elsewhere can go through the same checks.
 */
#include "common/reply_reader.h"

#include <curl/curl.h>

#include "common/http_fetch.h"
#include "common/product_codes.h"
#include "exchange/build_settings.h"
#include "exchange/http_request.h"
#include "support/text.h"
#include "transport/http_library.h"

namespace veltrano::tools {

namespace {

// What the installer's workflow refuses before it downloads, in its words.
void checkJob(const DistributionInfo& info, const DownloadJob& job) {
    if (info.servers.empty()) throw UnusableReply("the reply lists no servers");
    if (info.fileUrl.empty()) throw UnusableReply("the reply's \"fileurl\" is empty");
    if (info.fileSize <= 0) throw UnusableReply("the reply's \"filesize\" is not above 0");
    if (info.blockSize <= 0) throw UnusableReply("the reply's \"sha1-block-size\" is not above 0");
    if (!job.hasExactBlockPlan()) {
        // Picks the list to name: if the sha1 count fits, the sha256 count is reported. For 3
        // blocks, 3 sha1 and 2 sha256 hashes give 2 "sha256-parts" for 3 blocks.
        const bool sha1Fits = info.blockHashes.size() == static_cast<std::size_t>(job.blockCount());
        throw UnusableReply("the reply has " +
                            std::to_string(sha1Fits ? info.blockSha256s.size() : info.blockHashes.size()) +
                            (sha1Fits ? " \"sha256-parts\"" : " \"sha1-parts\"") + " for " +
                            std::to_string(job.blockCount()) + " blocks");
    }
    if (!job.isValid() || !job.meetsInvariants()) throw UnusableReply("the reply describes no download");
}

}  // namespace

CheckedReply readReply(const std::string& body, std::string_view product,
                       const std::vector<ReplyPublicKey>& keys, std::chrono::system_clock::time_point now) {
    CheckedReply reply;
    // The specific handlers stand before std::exception, because the first that matches is taken
    // and each message names what the installer shows in that case.
    try {
        reply.info = readDistributionReply(body, product, keys, now);
    } catch (const ReplyRefused& error) {
        throw UnusableReply(
            std::string(
                "an installer built with the given keys refuses the reply (it shows \"Internal Error.\"): ") +
            error.what());
    } catch (const ErrorClass& error) {
        throw UnusableReply(
            "the server answered \"X-Message-Error\": " + std::to_string(error.code) +
            " (the installer shows \"Server Error (system code: " + std::to_string(error.code) + ")\")");
    } catch (const std::exception& error) {
        throw UnusableReply(
            std::string("the installer cannot read the reply (it shows \"Internal Error.\"): ") +
            error.what());
    }
    // Filled in the order the installer's workflow fills its job.
    DownloadJob& job = reply.job;
    job.setFileUrl(reply.info.fileUrl);
    job.setFileSize(reply.info.fileSize);
    job.setBlockSize(reply.info.blockSize);
    job.setFileSha1(reply.info.fileSha1);
    job.prepareWorkers();
    job.setServers(reply.info.servers);
    job.setBlockHashes(reply.info.blockHashes);
    job.setBlockSha256s(reply.info.blockSha256s);
    // Only the installer's own download needs a real destination.
    job.setDestinationPath(u"veltrano-check");
    // Comes last, as the block count and the validity it asks the job for rest on the values set
    // above.
    checkJob(reply.info, job);
    return reply;
}

std::string endpointUrl(const EndpointRequest& request) {
    const ToolProduct* product = findProduct(request.productCode);
    // A code that is not among the products gets the catalogue address; a faulty system products
    // file throws from findProduct.
    const bool browser = product && product->browserEndpoint;
    return request.scheme + "://" + request.host + (browser ? "/distr/info" : "/program_downloader.php");
}

FetchedReply fetchReply(const EndpointRequest& request) {
    FetchRequest get;
    // The products may come from a products file rather than the catalogue
    // the exchange layer knows: the same address and header lines as
    // distributionEndpoint and distributionRequestHeaders make.
    get.url = endpointUrl(request);
    // A line break in a value would end its header line and start another one; "a\r\nb" goes out
    // as "ab".
    auto oneLine = [](std::string text) {
        std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
        return text;
    };
    get.headerLines = {"partnerId:" + oneLine(request.partnerId), "product:" + oneLine(request.productCode)};
    get.headerLines.emplace_back(request.userAgentLine.empty() ? std::string(kRequestUserAgentLine)
                                                               : request.userAgentLine);
    get.headerLines.emplace_back(kHttpRequestNoExpectLine);
    get.limits.timeout = request.timeout;
    get.limits.maxBodyBytes = kMaxDistributionReplyBytes;
    get.caFile = request.caFile;
    get.certificateInfo = request.scheme == "https";

    HttpFetcher fetcher;
    FetchResult answer = fetcher.get(get);
    // Asked before curlCode, so that an oversized body is reported as such whatever code the
    // transfer ended with.
    if (answer.bodyTooLarge) {
        throw UnusableReply(get.url + " answers more than " + std::to_string(kMaxDistributionReplyBytes) +
                            " bytes; the installer refuses such a reply");
    }
    // Only the transfer is judged here: the HTTP status goes back in the result for the caller to
    // weigh.
    if (answer.curlCode != CURLE_OK) {
        throw UnusableReply(get.url + ": " + answer.error +
                            " (the installer shows \"Download Error (system code: " +
                            std::to_string(answer.curlCode) + ")\")");
    }
    // Filled by position, so the order must stay that of FetchedReply's fields.
    return {get.url, answer.status, std::move(answer.headerLines), std::move(answer.body),
            answer.certificateDaysLeft};
}

}  // namespace veltrano::tools
