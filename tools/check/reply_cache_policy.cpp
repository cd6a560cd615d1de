/*
 * Turns a reply's header lines into warnings about caches on the way. One splitter walks the lines
 * twice, once for Vary and once for Cache-Control, and hands each trimmed element to a lambda that
 * sets a flag; a flag still unset at the end becomes one warning. Names and elements compare
 * without regard to case, and empty input gives both warnings.
 */
#include "check/reply_cache_policy.h"

#include <strings.h>

#include <string_view>

namespace veltrano::tools {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because strncasecmp reads up to a.size() bytes of both, and a
    // view need not end in a NUL.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Calls `each` with every comma-separated element of every header line named
// `name` (a header may come as several lines).
template <class Each>
void forEachElement(const std::vector<std::string>& headerLines, std::string_view name, Each each) {
    for (const std::string& line : headerLines) {
        // A line without a colon, such as a status line, is no header and is skipped.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos ||
            !equalsIgnoringCase(trimmed(std::string_view(line).substr(0, colon)), name)) {
            continue;
        }
        std::string_view rest = std::string_view(line).substr(colon + 1);
        // "Accept, Product" gives "Accept" and then "Product"; an empty element between two commas
        // is passed on too, and matches nothing.
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            each(trimmed(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
}

}  // namespace

std::vector<std::string> replyCacheWarnings(const std::vector<std::string>& headerLines) {
    bool variesByProduct = false;
    forEachElement(headerLines, "vary", [&](std::string_view element) {
        // "*" keeps every cache from reusing the reply at all.
        if (equalsIgnoringCase(element, "product") || element == "*") variesByProduct = true;
    });
    bool revalidated = false;
    forEachElement(headerLines, "cache-control", [&](std::string_view element) {
        if (equalsIgnoringCase(element, "no-cache") || equalsIgnoringCase(element, "no-store"))
            revalidated = true;
        if (const std::size_t equals = element.find('='); equals != std::string_view::npos) {
            std::string_view value = trimmed(element.substr(equals + 1));
            // A quoted value counts like a bare one: max-age="0" becomes 0, while max-age=60
            // leaves the flag unset.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (equalsIgnoringCase(trimmed(element.substr(0, equals)), "max-age") && value == "0")
                revalidated = true;
        }
    });

    std::vector<std::string> warnings;
    if (!variesByProduct) {
        warnings.emplace_back(
            "the reply does not say \"Vary: product\": a cache on the way may hand one product's reply to "
            "another product's installer");
    }
    if (!revalidated) {
        warnings.emplace_back(
            "the reply does not say \"Cache-Control: no-cache\" (or no-store, max-age=0): a cache on the way "
            "may "
            "hand out an old reply after a new version is published");
    }
    return warnings;
}

}  // namespace veltrano::tools
