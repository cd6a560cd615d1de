#include "exchange/run_report.h"

#include <sodium.h>

#include <array>
#include <cstdio>

#include "exchange/distribution_info.h"

namespace veltrano {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percentEncoded(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string newRunId() {
    if (sodium_init() < 0) return std::string(32, '0');
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::string hex(32, '0');
    sodium_bin2hex(hex.data(), hex.size() + 1, bytes.data(), bytes.size());
    return hex;
}

std::string runReportQuery(const RunReport& report) {
    const auto number = [](int64_t value) { return std::to_string(value); };
    // The fixed fields first, so that the free texts can share what is left.
    const std::string tail = "&code=" + number(report.code) + "&bytes=" + number(report.bytes) +
                             "&resumed=" + (report.resumed ? "1" : "0") +
                             "&proxy=" + (report.proxy ? "1" : "0") + "&mirror=" + number(report.mirror) +
                             "&ms=" + number(report.ms) + "&ms_download=" + number(report.msDownload);
    std::array<std::string, 5> texts{percentEncoded(report.partner), percentEncoded(report.product),
                                     percentEncoded(report.vid), percentEncoded(report.version),
                                     percentEncoded(report.outcome)};
    const std::string head = "run=" + percentEncoded(report.run);
    static constexpr size_t kNames = sizeof("&partner=&product=&vid=&version=&outcome=") - 1;
    size_t room = kMaxRunReportQuery - std::min(kMaxRunReportQuery, head.size() + tail.size() + kNames);
    // Each text gets a fair share of the room; a cut never splits an escape.
    for (size_t i = 0; i < texts.size(); ++i) {
        const size_t share = room / (texts.size() - i);
        std::string& text = texts[i];
        if (text.size() > share) {
            size_t cut = share;
            if (cut >= 1 && text[cut - 1] == '%')
                cut -= 1;
            else if (cut >= 2 && text[cut - 2] == '%')
                cut -= 2;
            text.resize(cut);
        }
        room -= text.size();
    }
    return head + "&partner=" + texts[0] + "&product=" + texts[1] + "&vid=" + texts[2] +
           "&version=" + texts[3] + "&outcome=" + texts[4] + tail;
}

bool isRunReportQuery(std::string_view query) {
    if (query.empty() || query.size() > kMaxRunReportQuery) return false;
    static constexpr std::array<std::string_view, 13> kNames{
        "run",   "partner", "product", "vid",    "version", "outcome",    "code",
        "bytes", "resumed", "proxy",   "mirror", "ms",      "ms_download"};
    size_t at = 0;
    for (size_t i = 0; i < kNames.size(); ++i) {
        const std::string_view name = kNames[i];
        if (query.substr(at, name.size()) != name || query.substr(at + name.size(), 1) != "=") return false;
        at += name.size() + 1;
        const size_t end = i + 1 < kNames.size() ? query.find('&', at) : query.size();
        if (end == std::string_view::npos) return false;
        const std::string_view value = query.substr(at, end - at);
        for (size_t k = 0; k < value.size(); ++k) {
            const auto c = static_cast<unsigned char>(value[k]);
            if (c == '%') {
                if (k + 2 >= value.size() || !isHexDigit(value[k + 1]) || !isHexDigit(value[k + 2]))
                    return false;
                k += 2;
            } else if (!isUnreserved(c)) {
                return false;
            }
        }
        if (i == 0 && value.size() != 32) return false;
        at = end + (i + 1 < kNames.size() ? 1 : 0);
    }
    return at == query.size();
}

std::string runReportAddress(const ProductCatalogue& product, const BuildSettings& settings) {
    if (settings.reportPath.empty()) return {};
    const std::string endpoint = distributionEndpoint(product, settings);
    const size_t hostStart = endpoint.find("://") + 3;
    const size_t pathStart = endpoint.find('/', hostStart);
    return endpoint.substr(0, pathStart) + settings.reportPath;
}

}  // namespace veltrano
