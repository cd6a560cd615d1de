/*
 * Reads product lists, keeps one chosen list for the whole process and answers lookups and message
 * texts from it. choose picks the list; useProducts stores it in inUse, and a query made before
 * that stores one itself through current. Queries that need rows go through usable, which throws
 * the stored fault of an unreadable system file, while productSource and productCodeList still
 * answer. References and pointers handed out point into inUse, so choose the products at start-up,
 * before a query's result is kept: a later useProducts replaces what they point to.
 */
#include "common/product_codes.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "app/product_catalogue.h"
#include "common/input_file.h"
#include "common/printable.h"
#include "support/text.h"

namespace veltrano::tools {

namespace {

// A products file is a few lines per product; nothing near this is one.
constexpr std::uint64_t kMaxProductsFileBytes = 1 << 20;
// The refusals in parseProductsFile spell these three limits out as digits, so a changed value
// needs its message changed as well.
constexpr std::size_t kMaxCodeLength = 64;
constexpr std::size_t kMaxSlugLength = 64;
constexpr std::size_t kMaxNameBytes = 200;

struct ProductsInUse {
    std::vector<ToolProduct> rows;
    std::string source;
    // Why the system's file could not be read: every use of the products
    // then fails with it, but a help text can still be shown.
    std::string error;
};

// unknownProductMessage compares source with this text to decide whether to name the origin; a
// file's source starts with "the products file " and never equals it.
constexpr std::string_view kBuildSource = "this build";

std::mutex inUseMutex;
// Empty until the first useProducts or query fills it, under inUseMutex.
std::optional<ProductsInUse> inUse;

std::vector<ToolProduct> catalogueProducts() {
    std::vector<ToolProduct> rows;
    // The catalogue numbers its products from 1.
    for (ProductCatalogue product; product.index < ProductCatalogue::count();) {
        ++product.index;
        rows.push_back({utf16ToUtf8(product.code()), product.usesBrowserEndpoint(),
                        utf16ToUtf8(product.slug()), utf16ToUtf8(product.displayName())});
    }
    return rows;
}

// The given file, whose faults are the caller's to report at once, or else
// the system's file or the build's products.
ProductsInUse choose(const std::optional<std::filesystem::path>& given,
                     const std::filesystem::path& systemFile) {
    if (given) return {readProductsFile(*given), "the products file " + given->string(), ""};
    std::error_code error;
    // The error_code form does not throw: a path whose state cannot be determined counts as
    // absent, and the build's products are taken.
    if (!std::filesystem::exists(systemFile, error))
        return {catalogueProducts(), std::string(kBuildSource), ""};
    const std::string source = "the products file " + systemFile.string();
    try {
        return {readProductsFile(systemFile), source, ""};
    } catch (const std::exception& fault) {
        // Stored instead of thrown: usable throws this text on each later call that needs rows.
        return {{}, source, fault.what()};
    }
}

const ProductsInUse& current() {
    std::lock_guard lock(inUseMutex);
    // Chosen under the lock, so that threads making the first query together read the file once
    // and see the same list.
    if (!inUse) inUse = choose(std::nullopt, std::filesystem::path(kSystemProductsFile));
    return *inUse;
}

const ProductsInUse& usable() {
    const ProductsInUse& products = current();
    if (!products.error.empty()) throw std::runtime_error(products.error);
    return products;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF) without control characters other than the tab.
bool isCleanUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
            ++i;
            continue;
        }
        std::size_t length;
        // Bounds of the second byte only; later ones are 80 to bf. They narrow where the first
        // byte alone would admit a bad code point: e0 a0 80 is U+0800, the lowest that needs three
        // bytes, ed 9f bf is U+D7FF, the last before the surrogates, and f4 8f bf bf is U+10FFFF.
        unsigned char low = 0x80, high = 0xbf;
        // c0 and c1 could only start overlong forms of ASCII, and 80 to bf only continue a
        // sequence, so both groups are refused below.
        if (byte >= 0xc2 && byte <= 0xdf) {
            length = 2;
        } else if (byte >= 0xe0 && byte <= 0xef) {
            length = 3;
            if (byte == 0xe0) low = 0xa0;
            if (byte == 0xed) high = 0x9f;
        } else if (byte >= 0xf0 && byte <= 0xf4) {
            length = 4;
            if (byte == 0xf0) low = 0x90;
            if (byte == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) return false;
        }
        i += length;
    }
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

std::vector<ToolProduct> parseProductsFile(std::string_view text, const std::string& path) {
    auto fail = [&](int line, const std::string& what) -> void {
        throw std::runtime_error("products file " + path + ": " +
                                 (line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + what);
    };
    // A byte order mark left in place would become part of the first code, or hide the '#' of a
    // comment on the first line.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // The build's reader stands these in for characters CMake treats apart,
    // and so refuses them anywhere, before it reads a line.
    if (text.find_first_of("\x01\x02\x03\x04") != std::string_view::npos)
        fail(0, "holds a control character");

    std::vector<ToolProduct> rows;
    std::vector<std::string> slugKeys;
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t first = line.find_first_not_of(" \t");
        // Blank and comment lines leave before the UTF-8 check, so a comment may hold bytes that a
        // product row may not.
        if (first == std::string_view::npos || line[first] == '#') continue;
        if (!isCleanUtf8(line)) fail(lineNumber, "is not UTF-8 text without control characters");

        // CODE ENDPOINT SLUG, then the rest of the line is the display name.
        std::string_view fields[3];
        std::string_view rest = line.substr(first);
        bool complete = true;
        // Each pass takes one field and the blanks after it. "ab browser Ab-1  Ab One" gives ab,
        // browser and Ab-1 and leaves "Ab One" as the name, inner blanks kept. If nothing follows
        // a field, as in "ab browser Ab-1", the name is missing and the row is incomplete.
        for (std::string_view& field : fields) {
            const std::size_t blank = std::min(rest.find_first_of(" \t"), rest.size());
            field = rest.substr(0, blank);
            rest.remove_prefix(blank);
            const std::size_t next = rest.find_first_not_of(" \t");
            if (field.empty() || next == std::string_view::npos || next == 0) {
                complete = false;
                break;
            }
            rest.remove_prefix(next);
        }
        while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
        if (!complete || rest.empty()) {
            fail(lineNumber, "expected CODE ENDPOINT SLUG DISPLAY NAME (blanks between them), found \"" +
                                 std::string(line) + "\"");
        }
        const std::string code(fields[0]);
        const std::string endpoint(fields[1]);
        const std::string slug(fields[2]);

        const bool codeChars = std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (!codeChars) {
            // Only picks the better message: the code has already failed, so if letters of either
            // case, digits and '_' account for it, capitals are the cause.
            const bool withCapitals = std::all_of(code.begin(), code.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
            });
            if (withCapitals) {
                fail(lineNumber,
                     "the code \"" + code +
                         "\" holds capitals; an installer lower-cases the tag's programId before it "
                         "looks it up and would never find it: write \"" +
                         lower(code) + "\"");
            }
            fail(lineNumber, "the code \"" + code + "\" holds a character other than a-z, 0-9 and '_'");
        }
        if (code.size() > kMaxCodeLength)
            fail(lineNumber, "the code \"" + code + "\" is longer than 64 characters");
        if (std::any_of(rows.begin(), rows.end(), [&](const ToolProduct& row) { return row.code == code; })) {
            fail(lineNumber, "the code \"" + code + "\" is given twice");
        }

        bool browser = false;
        if (endpoint == "browser") {
            browser = true;
        } else if (endpoint != "catalogue") {
            fail(lineNumber,
                 "the endpoint is catalogue (/program_downloader.php) or browser (/distr/info), not \"" +
                     endpoint + "\"");
        }

        const bool slugChars = std::all_of(slug.begin(), slug.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        });
        if (!slugChars || slug.size() > kMaxSlugLength) {
            fail(lineNumber,
                 "the slug \"" + slug + "\" must be 1 to 64 of A-Z, a-z, 0-9, '_' and '-' (it names files)");
        }
        // Windows compares file names without regard to case.
        const std::string slugKey = lower(slug);
        // "Studio" and "studio" both give the key studio, so the second is refused even though
        // their codes differ.
        if (std::find(slugKeys.begin(), slugKeys.end(), slugKey) != slugKeys.end()) {
            fail(lineNumber,
                 "the slug \"" + slug + "\" is given twice (without regard to case, as Windows names files)");
        }
        // Counted in UTF-8 bytes: 100 letters of two bytes each just fit.
        if (rest.size() > kMaxNameBytes) fail(lineNumber, "the display name is longer than 200 bytes");

        slugKeys.push_back(slugKey);
        rows.push_back({code, browser, slug, std::string(rest)});
    }
    if (rows.empty()) fail(0, "names no product");
    return rows;
}

std::vector<ToolProduct> readProductsFile(const std::filesystem::path& path) {
    const InputFile file(path, kMaxProductsFileBytes, "the tools read products files of at most 1 MiB");
    return parseProductsFile(file.readAll(), path.string());
}

void useProducts(const std::optional<std::filesystem::path>& given, const std::filesystem::path& systemFile) {
    // Done before the lock, so that queries do not wait while the file is read, and a throw leaves
    // the earlier choice in place.
    ProductsInUse chosen = choose(given, systemFile);
    std::lock_guard lock(inUseMutex);
    inUse = std::move(chosen);
}

void useProductsOption(const Arguments& args) {
    // Without the option nothing is chosen here; unless a choice was already made, the first query
    // takes kSystemProductsFile or the build's products.
    if (const std::optional<std::string> file = args.value(kProductsOption.name)) {
        useProducts(std::filesystem::path(*file));
    }
}

std::string productSource() { return current().source; }

const std::vector<ToolProduct>& products() { return usable().rows; }

// The pointer is into the rows in use; it is null for an unknown code, while a faulty system file
// throws.
const ToolProduct* findProduct(std::string_view code) {
    const std::vector<ToolProduct>& rows = products();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const ToolProduct& row) { return row.code == code; });
    return found == rows.end() ? nullptr : &*found;
}

std::vector<std::string> productCodes() {
    std::vector<std::string> codes;
    for (const ToolProduct& row : products()) codes.push_back(row.code);
    return codes;
}

bool isKnownProductCode(std::string_view code) { return findProduct(code) != nullptr; }

std::string productCodeList() {
    if (const ProductsInUse& inUse = current(); !inUse.error.empty()) return "those of " + inUse.source;
    const std::vector<std::string> codes = productCodes();
    std::string list;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // " or " goes before the last code only: vs, dm, ar gives "vs, dm or ar", two codes give
        // "vs or dm", and one stands alone.
        if (i > 0) list += i + 1 == codes.size() ? " or " : ", ";
        list += codes[i];
    }
    return list;
}

std::string unknownProductMessage(std::string_view code) {
    // usable comes first so that a faulty system file is reported itself, not as an unknown code.
    const ProductsInUse& inUse = usable();
    const std::string from = inUse.source == kBuildSource ? std::string() : "; from " + inUse.source;
    return "unknown product code \"" + printable(code) + "\" (" + productCodeList() + from + ")";
}

}  // namespace veltrano::tools
