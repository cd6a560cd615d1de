#include "exchange/distribution_info.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <utility>

#include "downloader/connection_policy.h"
#include "exchange/http_request.h"
#include "support/text.h"

namespace veltrano {

namespace {

using boost::property_tree::ptree;

// The reply is two levels deep. The JSON reader recurses once per level, so a
// reply nested without bound would exhaust the stack before it could fail.
constexpr int kMaxNesting = 64;

[[noreturn]] void readFailure(const std::string& what) {
    throw std::runtime_error("distribution reply: " + what);
}

// Collects a body up to a limit; past it, refuses further bytes and remembers that.
class BoundedBodyBuffer : public std::streambuf {
public:
    explicit BoundedBodyBuffer(std::size_t limit) : limit_(limit) {}

    const std::string& text() const { return text_; }
    bool overflowed() const { return overflowed_; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const auto bytes = static_cast<std::size_t>(count);
        if (bytes > limit_ - text_.size()) {
            overflowed_ = true;
            return 0;
        }
        text_.append(data, bytes);
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    std::size_t limit_;
    std::string text_;
    bool overflowed_ = false;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The property tree holds an object, an array and a bare scalar alike, so the
// document's kind is read from its first character (after the UTF-8 byte
// order mark that the reader skips). The nesting depth is bounded here too.
void checkShape(std::string_view body) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    std::size_t first = 0;
    while (first < body.size() && isJsonSpace(body[first])) ++first;
    if (first == body.size()) readFailure("empty body");
    if (body[first] != '{') readFailure("top level is not a JSON object");

    int depth = 0;
    bool inString = false;
    for (std::size_t i = first; i < body.size(); ++i) {
        const char c = body[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxNesting) readFailure("nested too deeply");
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
}

// The tree keeps every occurrence of a key; the first one counts.
const ptree* firstChild(const ptree& tree, const char* key) {
    for (const auto& [name, child] : tree) {
        if (name == key) return &child;
    }
    return nullptr;
}

const ptree& required(const ptree& tree, const char* key) {
    const ptree* child = firstChild(tree, key);
    if (!child) readFailure(std::string("\"") + key + "\" is missing");
    return *child;
}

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

int32_t readInt32(const ptree& value, const char* key) {
    const std::optional<int32_t> number = parseInt32(value.data());
    if (!number) readFailure(std::string("\"") + key + "\" is not a 32-bit integer");
    return *number;
}

std::vector<std::string> readList(const ptree& value) {
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const auto& element : value) items.push_back(element.second.data());
    return items;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string readSha1(const ptree& value) {
    const std::string& text = value.data();
    if (text.empty()) readFailure("\"sha1\" is empty");
    for (char c : text) {
        if (!isHexDigit(c)) readFailure("\"sha1\" holds a character other than a hexadecimal digit");
    }
    return text;
}

}  // namespace

ErrorClass::ErrorClass(int32_t kind, int32_t code)
    : kind(kind),
      code(code),
      message_((kind == kServerError ? "server error " : "download error ") + std::to_string(code)) {}

const char* ErrorClass::what() const noexcept { return message_.c_str(); }

DistributionInfo parseDistributionReply(const std::string& body) {
    if (body.size() > kMaxDistributionReplyBytes) readFailure("larger than the accepted maximum");
    checkShape(body);

    ptree tree;
    try {
        std::istringstream in(body);
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        readFailure(std::string("not valid JSON: ") + e.what());
    }

    if (const ptree* serverError = firstChild(tree, "X-Message-Error")) {
        throw ErrorClass(ErrorClass::kServerError, readInt32(*serverError, "X-Message-Error"));
    }

    DistributionInfo info;
    info.version = utf8ToUtf16(required(tree, "version").data());
    info.fileUrl = required(tree, "fileurl").data();
    required(tree, "filename");
    info.fileSize = readInt32(required(tree, "filesize"), "filesize");
    info.blockSize = readInt32(required(tree, "sha1-block-size"), "sha1-block-size");
    info.fileSha1 = readSha1(required(tree, "sha1"));
    info.servers = readList(required(tree, "servers"));
    // Each server is fetched as itself followed by the file's path.
    for (const std::string& server : info.servers)
        if (namesOtherProtocol(server + info.fileUrl))
            readFailure("a server's address is neither http nor https");
    info.blockHashes = readList(required(tree, "sha1-parts"));
    return info;
}

namespace {

std::u16string withoutLineBreaks(std::u16string text) {
    std::erase_if(text, [](char16_t c) { return c == u'\r' || c == u'\n'; });
    return text;
}

}  // namespace

std::string distributionEndpoint(const ProductCatalogue& product, const BuildSettings& settings) {
    return product.index == ProductCatalogue::kBrowserIndex
               ? settings.scheme + "://" + settings.browserHost + "/distr/info"
               : settings.scheme + "://" + settings.catalogueHost + "/program_downloader.php";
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
    BoundedBodyBuffer reply(kMaxDistributionReplyBytes);
    std::ostream body(&reply);
    std::string errorText;
    const int result =
        httpRequest(distributionEndpoint(product, settings), distributionRequestHeaders(product, partnerId),
                    proxy, body, errorText, std::move(cancel), settings.requestLimits);
    if (reply.overflowed()) readFailure("larger than the accepted maximum");
    if (result != 0) throw ErrorClass(ErrorClass::kDownloadError, result);
    return parseDistributionReply(reply.text());
}

}  // namespace veltrano
