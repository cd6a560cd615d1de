#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/build_settings.h"
#include "workflow/proxy_settings.h"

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

// Largest reply accepted. Far above any real reply (the digest list of the
// largest possible file cut into 8 KiB blocks fits), and small enough that a
// misbehaving server cannot make the installer allocate without bound.
inline constexpr std::size_t kMaxDistributionReplyBytes = 16u << 20;

// Reads a reply body. Throws ErrorClass (kind 2) when it carries
// "X-Message-Error" with an integer, std::runtime_error when it cannot be read.
DistributionInfo parseDistributionReply(const std::string& body);

// Where a product's distribution info is asked for: "/distr/info" on the
// browser host for product 6, else "/program_downloader.php" on the
// catalogue host. The installer speaks plain http.
std::string distributionEndpointUrl(uint32_t productIndex, const BuildSettings& settings,
                                    std::string_view scheme = "http");

// The request's own header lines, "partnerId:..." then "product:...", as
// UTF-8. An empty value leaves a line ending in its colon, which libcurl then
// does not send.
std::vector<std::string> distributionRequestHeaderLines(const std::u16string& productCode,
                                                        const std::u16string& partnerId);

// Asks the distribution server for the product's installer file: the request
// above, its reply read by parseDistributionReply. Throws ErrorClass (kind 1)
// when the request fails, else as parseDistributionReply. cancel, when set
// during the request, ends it as a failed request.
DistributionInfo fetchDistributionInfo(uint32_t productIndex, const std::u16string& productCode,
                                       const std::u16string& partnerId, const ProxySettings& proxy,
                                       const BuildSettings& settings, const std::atomic<bool>* cancel = nullptr);

}  // namespace veltrano
