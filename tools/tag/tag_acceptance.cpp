#include "tag/tag_acceptance.h"

#include <algorithm>
#include <cctype>

#include "common/printable.h"
#include "common/product_codes.h"
#include "tag/signed_pe.h"

namespace veltrano::tools {

namespace {

// The names the installer reads from a tag.
constexpr std::string_view kNames[] = {"vid", "partnerId", "programId"};

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

}  // namespace

std::optional<std::string> programIdProblem(std::string_view programId) {
    if (isKnownProductCode(programId)) return std::nullopt;
    const std::string lower = lowerAscii(programId);
    if (lower != programId && isKnownProductCode(lower)) {
        return "programId \"" + printable(programId) + "\" is not written as the product code \"" + lower +
               "\": product codes are lower case";
    }
    return "programId \"" + printable(programId) + "\" is no product code of " + productSource() + " (" +
           productCodeList() + "): an installer says \"Invalid installer!\"";
}

std::optional<std::string> tagProblem(const std::vector<TagEntry>& entries) {
    for (const TagEntry& entry : entries) {
        if (std::find(std::begin(kNames), std::end(kNames), entry.name) != std::end(kNames)) continue;
        for (std::string_view name : kNames) {
            if (lowerAscii(entry.name) == lowerAscii(name)) {
                return "the name \"" + printable(entry.name) + "\" is not \"" + std::string(name) +
                       "\": the installer reads names exactly as written and would not see it";
            }
        }
        return "the installer reads only vid, partnerId and programId; it would not see \"" +
               printable(entry.name) + "\"";
    }
    const auto programId = std::find_if(entries.begin(), entries.end(),
                                        [](const TagEntry& entry) { return entry.name == "programId"; });
    if (programId == entries.end()) {
        return "the tag has no programId: an installer says \"Invalid installer!\" (give programId=CODE, "
               "CODE one "
               "of " +
               productCodeList() + ")";
    }
    return programIdProblem(programId->value);
}

bool isExecutableImage(std::string_view bytes) {
    if (bytes.substr(0, 4) ==
        "\x7f"
        "ELF")
        return true;
    return inspectPe(bytes).kind != PeLayout::Kind::NotPe;
}

}  // namespace veltrano::tools
