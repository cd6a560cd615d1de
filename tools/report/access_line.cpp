#include "report/access_line.h"

#include <array>

namespace veltrano::tools {

namespace {

// A scanner for the one shape of line the access logs write: an object of
// strings, numbers and one nested object of strings. Faster than a general
// JSON reader by far, which a log of millions of lines needs.
// The characters a JSON string holds as they are: not '"', '\\' or a control.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 256; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) ++at_;
    }
    bool take(char c) {
        blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool atEnd() {
        blanks();
        return at_ == text_.size();
    }
    char peek() {
        blanks();
        return at_ < text_.size() ? text_[at_] : '\0';
    }

    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        for (;;) {
            // Runs of plain characters at once.
            const size_t start = at_;
            while (at_ < text_.size() && kPlain[static_cast<unsigned char>(text_[at_])]) ++at_;
            out.append(text_.substr(start, at_ - start));
            if (at_ >= text_.size()) return false;
            const char c = text_[at_++];
            if (c == '"') return true;
            if (c != '\\' || at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    if (at_ + 4 > text_.size()) return false;
                    unsigned value = 0;
                    for (int k = 0; k < 4; ++k) {
                        const char h = text_[at_++];
                        value <<= 4;
                        if (h >= '0' && h <= '9')
                            value |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f')
                            value |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F')
                            value |= static_cast<unsigned>(h - 'A' + 10);
                        else
                            return false;
                    }
                    appendUtf8(out, value);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    bool number(int64_t& out) {
        blanks();
        const size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        int64_t value = 0;
        size_t digits = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            if (value > (INT64_MAX - 9) / 10) return false;
            value = value * 10 + (text_[at_++] - '0');
            ++digits;
        }
        if (digits == 0) return false;
        // A fraction or an exponent is no count any log writes.
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
        out = text_[start] == '-' ? -value : value;
        return true;
    }

    // A value of a key this reader does not use: a string, a number or a word.
    bool skipValue() {
        const char c = peek();
        std::string ignored;
        if (c == '"') return string(ignored);
        if (c == '{') return false;
        int64_t n = 0;
        if (c == '-' || (c >= '0' && c <= '9')) return number(n);
        for (const std::string_view word : {"true", "false", "null"}) {
            if (text_.substr(at_, word.size()) == word) {
                at_ += word.size();
                return true;
            }
        }
        return false;
    }

private:
    static void appendUtf8(std::string& out, unsigned value) {
        // Surrogate halves of escaped characters beyond the first plane are
        // kept as they come: the reader compares texts, never shows them.
        if (value < 0x80) {
            out += static_cast<char>(value);
        } else if (value < 0x800) {
            out += static_cast<char>(0xC0 | (value >> 6));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (value >> 12));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        }
    }

    std::string_view text_;
    size_t at_ = 0;
};

bool isDay(std::string_view text) {
    if (text.size() < 10) return false;
    for (size_t i = 0; i < 10; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace {

void decodeInto(std::string_view value, std::string& out) {
    out.clear();
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const int high = hexValue(value[i + 1]);
            const int low = hexValue(value[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
}

}  // namespace

std::string percentDecoded(std::string_view value) {
    std::string out;
    decodeInto(value, out);
    return out;
}

std::optional<AccessLine> readAccessLine(std::string_view line) {
    AccessLine out;
    if (!readAccessLine(line, out)) return std::nullopt;
    return out;
}

bool readAccessLine(std::string_view line, AccessLine& out) {
    Scanner in(line);
    for (std::string* text :
         {&out.day, &out.method, &out.path, &out.userAgent, &out.partnerId, &out.product, &out.run,
          &out.partner, &out.queryProduct, &out.outcome, &out.resumed, &out.msDownload})
        text->clear();
    out.status = 0;
    if (!in.take('{')) return false;
    bool sawTime = false, sawPath = false, sawStatus = false;
    // Kept from line to line: most values are longer than a short string holds.
    thread_local std::string key, value;
    // Lengths first: most keys differ from most names in length.
    const auto keyIs = [&](std::string_view name) { return std::string_view(key) == name; };
    if (!in.take('}')) {
        do {
            if (!in.string(key) || !in.take(':')) return false;
            if (keyIs("query")) {
                if (!in.take('{')) return false;
                if (!in.take('}')) {
                    do {
                        if (!in.string(key) || !in.take(':') || !in.string(value)) return false;
                        if (keyIs("run"))
                            out.run = percentDecoded(value);
                        else if (keyIs("partner"))
                            out.partner = percentDecoded(value);
                        else if (keyIs("product"))
                            out.queryProduct = percentDecoded(value);
                        else if (keyIs("outcome"))
                            out.outcome = percentDecoded(value);
                        else if (keyIs("resumed"))
                            out.resumed = percentDecoded(value);
                        else if (keyIs("ms_download"))
                            out.msDownload = percentDecoded(value);
                    } while (in.take(','));
                    if (!in.take('}')) return false;
                }
            } else if (keyIs("status")) {
                int64_t status = 0;
                if (!in.number(status) || status < 0 || status > 999) return false;
                out.status = static_cast<int>(status);
                sawStatus = true;
            } else if (keyIs("time") || keyIs("method") || keyIs("path") || keyIs("user_agent") ||
                       keyIs("partnerId") || keyIs("product")) {
                if (!in.string(value)) return false;
                if (keyIs("time")) {
                    if (!isDay(value)) return false;
                    out.day.assign(value, 0, 10);
                    sawTime = true;
                } else if (keyIs("method")) {
                    out.method = value;
                } else if (keyIs("path")) {
                    out.path = value;
                    sawPath = true;
                } else if (keyIs("user_agent")) {
                    out.userAgent = value;
                } else if (keyIs("partnerId")) {
                    out.partnerId = value;
                } else {
                    out.product = value;
                }
            } else if (!in.skipValue()) {
                return false;
            }
        } while (in.take(','));
        if (!in.take('}')) return false;
    }
    return in.atEnd() && sawTime && sawPath && sawStatus;
}

}  // namespace veltrano::tools
