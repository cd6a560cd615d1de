#include "tag/payload_stamp.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "app/payload_tag.h"
#include "tag/signed_pe.h"

namespace veltrano::tools {

namespace {

// Shown in messages: names and values may hold bytes a terminal mangles.
std::string shown(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

TagEntry parseTagEntry(std::string_view argument) {
    std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos) {
        throw std::invalid_argument("entry " + shown(argument) + " is not of the form name=value");
    }
    return {std::string(argument.substr(0, equals)), std::string(argument.substr(equals + 1))};
}

std::string buildPayloadTag(const std::vector<TagEntry>& entries) {
    if (entries.empty()) throw std::invalid_argument("no name=value entries to stamp");
    std::set<std::string> seen;
    std::string tag(kPayloadMarker);
    for (const TagEntry& entry : entries) {
        const std::string& name = entry.name;
        if (name.empty()) throw std::invalid_argument("an entry has an empty name");
        if (name.find('=') != std::string::npos) {
            throw std::invalid_argument("name " + shown(name) + " holds '='");
        }
        if (name.find(';') != std::string::npos) {
            throw std::invalid_argument("name " + shown(name) + " holds ';'");
        }
        if (name.find('\0') != std::string::npos) {
            throw std::invalid_argument("name " + shown(name) + " holds a NUL byte");
        }
        if (entry.value.find(';') != std::string::npos) {
            throw std::invalid_argument("the value of " + shown(name) +
                                        " holds ';', which would end the entry early");
        }
        if (entry.value.find('\0') != std::string::npos) {
            throw std::invalid_argument("the value of " + shown(name) + " holds a NUL byte");
        }
        // The reader returns the first entry of a name; a second one would be
        // silently ignored.
        if (!seen.insert(name).second) throw std::invalid_argument("name " + shown(name) + " is repeated");
        tag += name;
        tag += '=';
        tag += entry.value;
        tag += ';';
    }
    if (tag.size() > kPayloadWindowSize) {
        throw std::invalid_argument("the tag is " + std::to_string(tag.size()) +
                                    " bytes long; the installer reads only the last " +
                                    std::to_string(kPayloadWindowSize) + " bytes of its file");
    }
    return tag;
}

std::size_t findMarkerInWindow(std::string_view fileBytes) {
    std::size_t start = fileBytes.size() > kPayloadWindowSize ? fileBytes.size() - kPayloadWindowSize : 0;
    std::size_t found = fileBytes.substr(start).find(kPayloadMarker);
    return found == std::string_view::npos ? std::string::npos : start + found;
}

namespace {

// Cuts a tag stamped inside the certificate table of a signed executable and
// gives the table back its length from before.
void removeTagFromCertificateTable(std::string& installer, const CertificateTable& table, std::size_t old) {
    const std::string at = "the payload marker at offset " + std::to_string(old);
    if (old < table.lastEntryOffset + 8) {
        throw std::invalid_argument(at + " lies in the signed part of the file, not at the end of its signature's "
                                         "certificate table; refusing to cut there");
    }
    // A stamped tag is text followed by at most 7 NUL bytes of alignment.
    std::size_t textEnd = installer.find('\0', old);
    if (textEnd == std::string::npos) textEnd = installer.size();
    const std::size_t padding = installer.size() - textEnd;
    const bool onlyNulsAfter = installer.find_first_not_of('\0', textEnd) == std::string::npos;
    if (!onlyNulsAfter || padding > 7 || (installer.size() - old) % 8 != 0) {
        throw std::invalid_argument(at + " inside the certificate table is followed by binary data, not a tag; "
                                         "refusing to cut there");
    }
    if (installer.size() - old > table.lastEntryLength - 8) {
        throw std::invalid_argument(at + " lies outside the last certificate entry; refusing to cut there");
    }
    shrinkCertificateTable(installer, table, old);
}

}  // namespace

std::string stampPayloadTag(std::string installer, const std::vector<TagEntry>& entries, bool replace) {
    std::string tag = buildPayloadTag(entries);
    PeLayout layout = inspectPe(installer);
    const bool isSigned = layout.kind == PeLayout::Kind::Signed;
    std::size_t old = findMarkerInWindow(installer);
    if (old != std::string::npos) {
        if (!replace) {
            throw std::invalid_argument("the installer already carries a payload tag in its last " +
                                        std::to_string(kPayloadWindowSize) +
                                        " bytes (use --replace to swap it)");
        }
        if (isSigned && old < layout.table.end()) {
            removeTagFromCertificateTable(installer, layout.table, old);
            layout = inspectPe(installer);
        } else {
            // A tag is text; a marker followed by NUL bytes is part of the
            // program image, and cutting there would break the executable.
            if (installer.find('\0', old) != std::string::npos) {
                throw std::invalid_argument("the payload marker at offset " + std::to_string(old) +
                                            " is followed by binary data, not a tag; refusing to cut there");
            }
            installer.resize(old);
        }
    }
    std::size_t tagOffset = installer.size();
    if (isSigned) {
        // Bytes after the table are hashed by Authenticode, and a tag behind
        // them would not end the table; either way the signature would break.
        if (layout.table.end() != installer.size()) {
            throw std::invalid_argument(
                std::to_string(installer.size() - layout.table.end()) +
                " bytes follow the certificate table of the signed installer (something was appended after "
                "signing); refusing to tag it");
        }
        // Inside the signature's table: its entries are 8-byte aligned, so the
        // tag is padded with NULs, which the reader stops at. 400 is a
        // multiple of 8, so a tag that fits the window still does padded.
        std::string tail = tag + std::string((8 - tag.size() % 8) % 8, '\0');
        growCertificateTable(installer, layout.table, tail);
    } else {
        installer += tag;
    }
    if (findMarkerInWindow(installer) != tagOffset) {
        throw std::invalid_argument(
            "the bytes before the new tag hold another payload marker within the last " +
            std::to_string(kPayloadWindowSize) + " bytes; the installer would read that one instead");
    }
    // The reader is the judge: every entry must come back as stamped.
    std::string_view window(installer);
    if (window.size() > kPayloadWindowSize) window = window.substr(window.size() - kPayloadWindowSize);
    for (const TagEntry& entry : entries) {
        if (parsePayloadValue(window, entry.name) != entry.value) {
            throw std::logic_error("the stamped tag does not read back the value of " + shown(entry.name));
        }
    }
    return installer;
}

}  // namespace veltrano::tools
