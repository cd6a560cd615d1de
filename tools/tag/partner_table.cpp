/*
 * Turns a comma separated table into checked rows, one per copy of the installer, and works out
 * each copy's file name and the key to compare such names by. parsePartnerTable cuts the text into
 * lines and fields and passes the last field to checkSubalias, adding the line number to its
 * message. copyFileName makes the same check itself, so it does not depend on the subalias having
 * come from a table. Bad input is reported as std::invalid_argument at the first problem found.
 * Repeated rows are kept; spotting copies that collide is up to the caller, with windowsNameKey.
 */
#include "tag/partner_table.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/printable.h"
#include "support/text.h"

namespace veltrano::tools {

namespace {

// Keeps empty fields and surrounding spaces: "a,,c," gives "a", "", "c" and "". The result has at
// least one field, even for an empty line.
std::vector<std::string> splitFields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = line.find(',', start);
        fields.emplace_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) return fields;
        start = comma + 1;
    }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed because tolower is undefined for negative values, which
               // bytes from 0x80 up have where char is signed.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool isHeader(const std::vector<std::string>& fields) {
    static const char* const names[] = {"partnerId", "programId", "vid", "subalias"};
    // This check also bounds the index into names below. Three columns are enough, so a header may
    // leave out subalias.
    if (fields.size() < 3 || fields.size() > 4) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!equalsIgnoringCase(fields[i], names[i])) return false;
    }
    return true;
}

std::invalid_argument lineError(int line, const std::string& what) {
    return std::invalid_argument("line " + std::to_string(line) + ": " + what);
}

}  // namespace

void checkSubalias(std::string_view subalias) {
    // '.', '+' and '/' would change what the installer reads back or where the
    // copy lands; the rest cannot stand in a Windows file name.
    for (char c : subalias) {
        // Without the cast, UTF-8 bytes from 0x80 up could be negative, compare below 0x20 and be
        // refused as control characters.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view(".+/\\<>:\"|?*").find(c) != std::string_view::npos) {
            throw std::invalid_argument("subalias \"" + printable(subalias) +
                                        "\" holds a character that cannot stand in the copy's file name "
                                        "('.', '+', '/', '\\', <>:\"|?*, control characters, NUL)");
        }
    }
}

std::vector<PartnerRow> parsePartnerTable(std::string_view table) {
    // A UTF-8 byte order mark would otherwise stick to the first field, hiding a header or
    // spoiling the first partnerId.
    if (table.substr(0, 3) == "\xEF\xBB\xBF") table.remove_prefix(3);
    std::vector<PartnerRow> rows;
    bool firstRow = true;
    int lineNumber = 0;
    while (!table.empty()) {
        // Blank lines and the header are counted too, so the number in a message matches what an
        // editor shows.
        ++lineNumber;
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;

        std::vector<std::string> fields = splitFields(line);
        // Only the first line that is not blank can be a header; the same words further down are
        // read as data.
        if (firstRow && isHeader(fields)) {
            firstRow = false;
            continue;
        }
        firstRow = false;
        // Checked before the field count, because a quoted field with a comma inside would
        // otherwise be reported as a wrong number of fields.
        if (line.find('"') != std::string_view::npos) {
            throw lineError(lineNumber, "quoted fields are not supported");
        }
        if (line.find('\0') != std::string_view::npos) throw lineError(lineNumber, "holds a NUL byte");
        if (fields.size() < 3 || fields.size() > 4) {
            throw lineError(lineNumber, "expected partnerId,programId,vid[,subalias], found " +
                                            std::to_string(fields.size()) + " fields");
        }
        // Of the three required columns only programId must have text; partnerId and vid may be
        // empty.
        PartnerRow row{lineNumber, fields[0], fields[1], fields[2], fields.size() == 4 ? fields[3] : ""};
        if (row.programId.empty()) throw lineError(lineNumber, "programId is empty");
        try {
            checkSubalias(row.subalias);
        } catch (const std::invalid_argument& e) {
            throw lineError(lineNumber, e.what());
        }
        rows.push_back(std::move(row));
    }
    // A table with nothing but a header or blank lines ends here.
    if (rows.empty()) throw std::invalid_argument("the table holds no rows");
    return rows;
}

std::string copyFileName(std::string_view base, std::string_view subalias) {
    if (base.empty()) throw std::invalid_argument("the copies' base name is empty");
    if (base.find('+') != std::string_view::npos) {
        throw std::invalid_argument("the base name \"" + std::string(base) +
                                    "\" holds '+'; the installer would read its subalias from there");
    }
    if (base.find('/') != std::string_view::npos || base.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("the base name \"" + printable(base) + "\" holds '/' or NUL");
    }
    checkSubalias(subalias);
    std::string name(base);
    if (!subalias.empty()) {
        name += '+';
        name += subalias;
    }
    return name + ".exe";
}

std::u16string windowsNameKey(std::string_view fileName) {
    // NTFS upcases each UTF-16 unit by its own table; the C library's
    // Unicode upper case is the same mapping for the letters it holds.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::u16string key = utf8ToUtf16(fileName);
    for (char16_t& unit : key) {
        if (unit < 0x80) {
            unit = static_cast<char16_t>(std::toupper(unit));
        } else if (unicode && (unit < 0xD800 || unit > 0xDFFF)) {
            wint_t upper = towupper_l(unit, unicode);
            if (upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
        }
    }
    return key;
}

}  // namespace veltrano::tools
