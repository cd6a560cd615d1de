#include "exchange/reply_document.h"

// The JSON grammar is property tree's own (the parser behind read_json), fed
// with callbacks that keep only the values the installer reads instead of
// building a tree: a tree costs some hundred bytes per value, so a reply full
// of small values would cost a hundred times its size.
#include <boost/property_tree/json_parser/detail/read.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace veltrano {
namespace {

// A syntax error the parser found, with its line.
struct JsonSyntaxError : std::runtime_error {
    explicit JsonSyntaxError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace
}  // namespace veltrano

// The parser's syntax errors become JsonSyntaxError, with the text property
// tree's json_parser_error has. That class composes its text through a
// std::stringstream, which would bring the C++ library's whole locale
// machinery into the Windows installer.
template <>
inline void boost::property_tree::json_parser::detail::source<
    boost::property_tree::json_parser::detail::utf8_utf8_encoding, const char*,
    const char*>::parse_error(const char* msg) {
    throw veltrano::JsonSyntaxError((filename.empty() ? std::string("<unspecified file>") : filename) + "(" +
                                    std::to_string(line) + "): " + msg);
}

namespace veltrano {

namespace {

namespace json = boost::property_tree::json_parser;

[[noreturn]] void readFailure(const std::string& what) {
    throw std::runtime_error("distribution reply: " + what);
}

using TextKey = std::optional<std::string> ReplyDocument::*;
using ListKey = std::optional<std::vector<std::string>> ReplyDocument::*;

constexpr std::pair<std::string_view, TextKey> kTextKeys[] = {
    {"X-Message-Error", &ReplyDocument::messageError},
    {"version", &ReplyDocument::version},
    {"fileurl", &ReplyDocument::fileUrl},
    {"filename", &ReplyDocument::fileName},
    {"filesize", &ReplyDocument::fileSize},
    {"sha1-block-size", &ReplyDocument::blockSize},
    {"sha1", &ReplyDocument::fileSha1},
    {"sha256", &ReplyDocument::fileSha256},
    {"issued", &ReplyDocument::issued},
    {"expires", &ReplyDocument::expires},
    {"signature", &ReplyDocument::signature},
};
constexpr std::pair<std::string_view, ListKey> kListKeys[] = {
    {"servers", &ReplyDocument::servers},
    {"sha1-parts", &ReplyDocument::blockHashes},
    {"sha256-parts", &ReplyDocument::blockSha256s},
    {"signatures", &ReplyDocument::signatures},
    {"release-signatures", &ReplyDocument::releaseSignatures},
};

// The parser's callbacks. Levels: 0 outside the document, 1 inside the
// top-level object, 2 inside one of its values, and so on.
class ReplyCallbacks {
public:
    using char_type = char;

    explicit ReplyCallbacks(ReplyDocument& document) : document_(document) {}

    void on_null() { scalar("null"); }
    void on_boolean(bool value) { scalar(value ? "true" : "false"); }
    template <class Range>
    void on_number(Range digits) {
        beginScalar();
        if (text_) text_->assign(digits.begin(), digits.end());
        text_ = nullptr;
    }
    // Numbers from an input iterator come digit by digit.
    void on_begin_number() { beginScalar(); }
    void on_digit(char digit) { on_code_unit(digit); }
    void on_end_number() { text_ = nullptr; }

    void on_begin_string() {
        if (isKey()) {
            count();
            levels_.back().expectKey = false;
            // Only the top level's keys matter; deeper ones are not kept.
            key_.clear();
            text_ = levels_.size() == 1 ? &key_ : nullptr;
            readingTopKey_ = levels_.size() == 1;
        } else {
            beginScalar();
        }
    }
    template <class Range>
    void on_code_units(Range units) {
        if (text_) text_->append(units.begin(), units.end());
    }
    void on_code_unit(char unit) {
        if (text_) *text_ += unit;
    }
    void on_end_string() {
        text_ = nullptr;
        if (readingTopKey_) {
            readingTopKey_ = false;
            chooseSlot();
        }
    }

    void on_begin_array() { beginContainer(false); }
    void on_end_array() { endContainer(); }
    void on_begin_object() { beginContainer(true); }
    void on_end_object() { endContainer(); }

private:
    struct Level {
        bool object;
        bool expectKey;
    };

    bool isKey() const { return !levels_.empty() && levels_.back().object && levels_.back().expectKey; }

    void count() {
        if (++values_ > kMaxReplyValues) {
            readFailure("more than " + std::to_string(kMaxReplyValues) + " values");
        }
    }

    // Every value starts here: it is counted, and its parent object then
    // expects a key again.
    void beginValue() {
        count();
        if (levels_.empty()) return;
        if (levels_.back().object) levels_.back().expectKey = true;
    }

    // The first occurrence of a known top-level key gets the value that follows.
    void chooseSlot() {
        textSlot_ = nullptr;
        listSlot_ = nullptr;
        for (const auto& [name, member] : kTextKeys) {
            if (key_ == name && !(document_.*member)) textSlot_ = &(document_.*member);
        }
        for (const auto& [name, member] : kListKeys) {
            if (key_ == name && !(document_.*member)) listSlot_ = &(document_.*member);
        }
    }

    void beginScalar() {
        beginValue();
        text_ = nullptr;
        if (levels_.empty()) readFailure("top level is not a JSON object");
        if (levels_.size() == 1) {
            if (textSlot_) text_ = &textSlot_->emplace();
            if (listSlot_) listSlot_->emplace();
            textSlot_ = nullptr;
            listSlot_ = nullptr;
        } else if (levels_.size() == 2 && list_) {
            text_ = &list_->emplace_back();
        }
    }

    void scalar(const char* text) {
        beginScalar();
        if (text_) *text_ = text;
        text_ = nullptr;
    }

    void beginContainer(bool object) {
        beginValue();
        if (levels_.empty()) {
            if (!object) readFailure("top level is not a JSON object");
        } else if (levels_.size() == 1) {
            if (textSlot_) textSlot_->emplace();
            if (listSlot_) list_ = &listSlot_->emplace();
            textSlot_ = nullptr;
            listSlot_ = nullptr;
        } else if (levels_.size() == 2 && list_) {
            list_->emplace_back();
        }
        // The parser recurses once per level: a reply nested without bound
        // would exhaust the stack before it could fail.
        if (levels_.size() == static_cast<std::size_t>(kMaxReplyNesting)) readFailure("nested too deeply");
        levels_.push_back({object, object});
    }

    void endContainer() {
        levels_.pop_back();
        if (levels_.size() == 1) list_ = nullptr;
    }

    ReplyDocument& document_;
    std::vector<Level> levels_;
    std::size_t values_ = 0;
    std::string key_;
    bool readingTopKey_ = false;
    // Where the current scalar's text goes; nowhere when it is not kept.
    std::string* text_ = nullptr;
    // The slot the next top-level value fills, if any.
    std::optional<std::string>* textSlot_ = nullptr;
    std::optional<std::vector<std::string>>* listSlot_ = nullptr;
    // The list whose elements are being read.
    std::vector<std::string>* list_ = nullptr;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

ReplyDocument readReplyDocument(std::string_view body) {
    if (body.size() > kMaxDistributionReplyBytes) readFailure("larger than the accepted maximum");
    std::string_view content = body;
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    while (!content.empty() && isJsonSpace(content.front())) content.remove_prefix(1);
    if (content.empty()) readFailure("empty body");

    ReplyDocument document;
    ReplyCallbacks callbacks(document);
    json::detail::utf8_utf8_encoding encoding;
    json::detail::parser<ReplyCallbacks, json::detail::utf8_utf8_encoding, const char*, const char*> parser(
        callbacks, encoding);
    try {
        parser.set_input("", json::detail::make_minirange(body.data(), body.data() + body.size()));
        parser.parse_value();
        parser.finish();
    } catch (const JsonSyntaxError& e) {
        readFailure(std::string("not valid JSON: ") + e.what());
    }
    return document;
}

}  // namespace veltrano
