/*
 * Turns the command line of a check run into a CheckOptions, or throws UsageError at the first
 * rule the arguments break. Values are copied out first; then the combinations are judged in two
 * modes, asking a host when --reply is absent and reading a saved reply when it is given. The
 * product list is settled after that, because --all-products fills it late, and only then is each
 * code looked up and the key text parsed.
 */
#include "check/check_options.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

#include "common/printable.h"
#include "common/product_codes.h"

namespace veltrano::tools {

namespace {

// --product and --key, written here with two true flags, are read below as lists through
// args.values(), so these entries and those calls have to change together.
constexpr OptionSpec kOptions[] = {
    {"--host", true},
    {"--product", true, true},
    {"--partner", true},
    {"--scheme", true},
    {"--reply", true},
    {"--key", true, true},
    {"--sample", true},
    {"--json"},
    {"--timeout", true},
    {"--ca-file", true},
    kProductsOption,
    {"--all-products"},
    {"--proxy-from-environment"},
    {"--prometheus", true},
};

constexpr int kMaxTimeoutSeconds = 3600;

// host or host:port, a name, an IPv4 address or a bracketed IPv6 address:
// nothing that could change which address the request goes to.
bool isHostPort(std::string_view text) {
    // Shrinks as the host part is accepted, until it is empty or holds the port with its colon:
    // "example.com:8080" leaves ":8080".
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        // An unclosed bracket is refused, and so is "[]", where close is 1.
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : rest.substr(1, close - 1)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        }
        rest.remove_prefix(close + 1);
    } else {
        // Without a colon, find gives npos and substr takes the whole text. IPv6 without brackets
        // is refused: "::1" has an empty name, and "fe80::1" leaves "::1", whose second colon is
        // not a digit.
        const std::size_t colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        if (name.empty()) return false;
        for (char c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
        }
        rest.remove_prefix(name.size());
    }
    if (rest.empty()) return true;
    // The size counts the colon, so 2 to 6 characters mean one to five digits.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::span<const OptionSpec> checkOptionSpecs() { return kOptions; }

CheckOptions readCheckOptions(const Arguments& args) {
    CheckOptions options;
    options.host = args.value("--host").value_or("");
    options.replyFile = args.value("--reply").value_or("");
    options.products = args.values("--product");
    options.product = options.products.empty() ? "" : options.products.front();
    options.proxyFromEnvironment = args.has("--proxy-from-environment");
    options.prometheusFile = args.value("--prometheus").value_or("");
    options.partner = args.value("--partner").value_or("");
    options.scheme = args.value("--scheme").value_or(options.scheme);
    options.json = args.has("--json");
    options.caFile = args.value("--ca-file").value_or("");
    if (args.has("--sample")) {
        // The upper bound, 1 << 30, is 1073741824 and fits int32_t, so the cast loses nothing.
        options.sample =
            static_cast<int32_t>(parseWholeNumber("--sample", *args.value("--sample"), 0, 1 << 30));
    }
    if (args.has("--timeout")) {
        options.timeoutSeconds =
            static_cast<int>(parseWholeNumber("--timeout", *args.value("--timeout"), 1, kMaxTimeoutSeconds));
    }
    // Repeated, or separated by commas, as VELTRANO_REPLY_KEYS takes them.
    std::string keys;
    // "--key a --key b,c" becomes "a,b,c"; no comma goes before the first key.
    for (const std::string& key : args.values("--key")) keys += (keys.empty() ? "" : ",") + key;

    if (options.replyFile.empty()) {
        if (options.host.empty()) throw UsageError("--host (or --reply) is required");
        if (options.product.empty() && !args.has("--all-products"))
            throw UsageError("--product is required with --host (or --all-products)");
        if (!isHostPort(options.host)) {
            throw UsageError("--host takes HOST or HOST:PORT, not \"" + printable(options.host) + "\"");
        }
        if (options.scheme != "http" && options.scheme != "https") {
            throw UsageError("--scheme is http or https, not \"" + printable(options.scheme) + "\"");
        }
    } else if (!options.host.empty() || !options.partner.empty()) {
        throw UsageError("--reply reads a reply file; it takes no --host or --partner");
    } else if (keys.empty() && !options.product.empty()) {
        // With --reply, a key and a product come together or not at all.
        throw UsageError("--reply takes --product only with --key, for the signature");
    } else if (!keys.empty() && options.product.empty()) {
        throw UsageError("--key with --reply needs --product: the signature covers the product code");
    }
    // Stays ahead of productCodes() and isKnownProductCode() below, the first uses of the product
    // codes.
    useProductsOption(args);
    if (args.has("--all-products")) {
        if (!options.products.empty())
            throw UsageError("--all-products checks every product; it takes no --product");
        if (!options.replyFile.empty())
            throw UsageError("--all-products asks a --host; --reply reads one reply");
        options.products = productCodes();
        // front() needs productCodes() to hold at least one code.
        options.product = options.products.front();
    }
    // Counts entries, not distinct codes: the same --product given twice is refused too.
    if (!options.replyFile.empty() && options.products.size() > 1) {
        throw UsageError("--reply reads one reply; it takes one --product");
    }
    for (const std::string& code : options.products) {
        if (!isKnownProductCode(code)) throw UsageError(unknownProductMessage(code));
    }
    try {
        options.keys = parseReplyKeys(keys);
    } catch (const std::invalid_argument& e) {
        // Rethrown as UsageError, so a bad key reaches the caller as the same type as every other
        // mistake found here.
        throw UsageError(std::string("--key: ") + e.what());
    }
    return options;
}

}  // namespace veltrano::tools
