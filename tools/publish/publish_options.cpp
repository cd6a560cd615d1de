#include "publish/publish_options.h"

#include <stdexcept>

#include "common/printable.h"
#include "common/product_codes.h"
#include "common/published_layout.h"
#include "downloader/download_job.h"

namespace veltrano::tools {

namespace {

constexpr OptionSpec kOptions[] = {
    {"--installer", true},
    {"--version", true},
    {"--server", true, true},
    {"--file-url", true},
    {"--block-size", true},
    {"--output", true},
    {"--published", true},
    {"--product", true},
    {"--threads", true},
    {"--signing-key", true, true},
    {"--release-key", true, true},
    {"--valid-for", true},
    {"--force"},
    {"--stage"},
    kProductsOption,
};

constexpr int32_t kMaxInt32 = 2147483647;

// The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
// negative and pass for control characters. Up to 0x20 lie the space, tabs and line breaks; 0x7F
// is DEL.
bool hasBlankOrControl(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return true;
    }
    return false;
}

void checkAddresses(const PublishOptions& options) {
    // The installer puts SERVER + PATH into its requests unescaped.
    if (hasBlankOrControl(options.fileUrl)) {
        throw std::invalid_argument("file url \"" + options.fileUrl +
                                    "\" holds blanks or control characters");
    }
    // Needed only with --published, where a path leaving the files folder has to be refused.
    if (!options.published.empty()) checkFileUrl(options.fileUrl);
    for (const std::string& server : options.servers) {
        if (server.rfind("http://", 0) != 0 && server.rfind("https://", 0) != 0) {
            throw std::invalid_argument("server \"" + server + "\" is not an http:// or https:// address");
        }
        if (hasBlankOrControl(server)) {
            throw std::invalid_argument("server \"" + server + "\" holds blanks or control characters");
        }
        if (server.back() == '/' && options.fileUrl.front() == '/') {
            throw std::invalid_argument("server \"" + server +
                                        "\" ends with '/' and the file url starts with "
                                        "one; the address would hold \"//\"");
        }
    }
}

}  // namespace

std::span<const OptionSpec> publishOptionSpecs() { return kOptions; }

PublishOptions readPublishOptions(const Arguments& args) {
    PublishOptions options;
    auto number = [&](std::string_view name, int32_t max) {
        return static_cast<int32_t>(parseWholeNumber(name, *args.value(name), 1, max));
    };
    if (!args.has("--installer")) throw UsageError("--installer is required");
    if (!args.has("--version")) throw UsageError("--version is required");
    if (!args.has("--server")) throw UsageError("at least one --server is required");
    if (!args.has("--file-url") || args.value("--file-url")->empty())
        throw UsageError("--file-url is required");
    options.installer = *args.value("--installer");
    options.version = *args.value("--version");
    options.servers = args.values("--server");
    options.fileUrl = *args.value("--file-url");
    // The installer refuses larger blocks.
    if (args.has("--block-size")) options.blockSize = number("--block-size", DownloadJob::kMaxBlockSize);
    if (args.has("--threads")) options.threads = static_cast<unsigned>(number("--threads", kMaxInt32));
    if (args.has("--valid-for")) options.validDays = number("--valid-for", kMaxValidDays);
    options.output = args.value("--output").value_or("");
    options.published = args.value("--published").value_or("");
    options.product = args.value("--product").value_or("");
    for (const std::string& key : args.values("--signing-key")) options.signingKeys.emplace_back(key);
    for (const std::string& key : args.values("--release-key")) options.releaseKeys.emplace_back(key);
    options.force = args.has("--force");
    options.stage = args.has("--stage");

    if (!options.published.empty() && options.product.empty())
        throw UsageError("--published needs --product");
    if (!options.signingKeys.empty() && options.product.empty()) {
        throw UsageError("--signing-key needs --product: the signature covers the product code");
    }
    if (!options.product.empty() && options.published.empty() && options.signingKeys.empty()) {
        throw UsageError(
            "--product goes with --published or --signing-key: it names the published reply file "
            "and what a signature covers; a reply written elsewhere unsigned holds no product code");
    }
    if (!options.releaseKeys.empty() && options.signingKeys.empty()) {
        throw UsageError("--release-key needs --signing-key: release signatures go into a signed reply");
    }
    if (args.has("--valid-for") && options.signingKeys.empty()) {
        throw UsageError("--valid-for needs --signing-key: anyone could change an unsigned expiry");
    }
    if ((options.force || options.stage) && options.published.empty()) {
        throw UsageError(std::string(options.force ? "--force" : "--stage") + " goes with --published");
    }
    // A reply for a code no installer asks for would never be read.
    useProductsOption(args);
    if (!options.product.empty() && !isKnownProductCode(options.product)) {
        throw UsageError(unknownProductMessage(options.product));
    }
    checkAddresses(options);
    return options;
}

}  // namespace veltrano::tools
