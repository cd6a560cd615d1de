/*
 * Appends a payload tag, a marker followed by name=value; entries, to the bytes of an installer.
 * stampPayloadTag drives the work: it gets the tag from buildPayloadTag, uses findMarkerInWindow
 * to locate an older tag and again to confirm that the new one is found first, then reads each
 * value back with parsePayloadValue. Searching and reading back look only at the last
 * kPayloadWindowSize bytes, so the tag must fit in there and stay at the very end. Input that
 * cannot be stamped ends in an exception.
 */
#include "payload_stamp.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "app/payload_tag.h"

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
    // The first '=' splits the argument, so a value may hold more of them: "a=b=c" gives the name
    // "a" and the value "b=c". An empty name passes here and is refused by buildPayloadTag.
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
        // Name "a=b" with value "c" would give the same bytes, "a=b=c;", as name "a" with value
        // "b=c".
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
    // The size counts the marker and all separators. A tag of exactly the window size passes, as
    // its marker then starts on the window's first byte.
    if (tag.size() > kPayloadWindowSize) {
        throw std::invalid_argument("the tag is " + std::to_string(tag.size()) +
                                    " bytes long; the installer reads only the last " +
                                    std::to_string(kPayloadWindowSize) + " bytes of its file");
    }
    return tag;
}

std::size_t findMarkerInWindow(std::string_view fileBytes) {
    // A file shorter than the window is searched from its start; the unsigned subtraction would
    // wrap around. The hit counts from start, which is added back for an offset into the whole
    // file.
    std::size_t start = fileBytes.size() > kPayloadWindowSize ? fileBytes.size() - kPayloadWindowSize : 0;
    std::size_t found = fileBytes.substr(start).find(kPayloadMarker);
    return found == std::string_view::npos ? std::string::npos : start + found;
}

std::string stampPayloadTag(std::string installer, const std::vector<TagEntry>& entries, bool replace) {
    std::string tag = buildPayloadTag(entries);
    std::size_t old = findMarkerInWindow(installer);
    if (old != std::string::npos) {
        if (!replace) {
            throw std::invalid_argument("the installer already carries a payload tag in its last " +
                                        std::to_string(kPayloadWindowSize) +
                                        " bytes (use --replace to swap it)");
        }
        // A tag is text; a marker followed by NUL bytes is part of the program
        // image, and cutting there would break the executable.
        if (installer.find('\0', old) != std::string::npos) {
            throw std::invalid_argument("the payload marker at offset " + std::to_string(old) +
                                        " is followed by binary data, not a tag; refusing to cut there");
        }
        // Everything from the old marker to the end of the file goes, so the new tag takes its
        // place.
        installer.resize(old);
    }
    std::size_t tagOffset = installer.size();
    installer += tag;
    // The search returns the first marker in the window, so another offset means an earlier
    // marker. One can come into view only now, when the new tag is shorter than what was cut: were
    // the window 100 bytes, cutting 60 of 1,000 and adding 20 would move its start from 900 back
    // to 860.
    if (findMarkerInWindow(installer) != tagOffset) {
        throw std::invalid_argument(
            "the bytes before the new tag hold another payload marker within the last " +
            std::to_string(kPayloadWindowSize) + " bytes; the installer would read that one instead");
    }
    // The reader is the judge: every entry must come back as stamped.
    std::string_view window(installer);
    if (window.size() > kPayloadWindowSize) window = window.substr(window.size() - kPayloadWindowSize);
    for (const TagEntry& entry : entries) {
        // The entries have passed buildPayloadTag by now, so a mismatch means that writer and
        // reader disagree, hence logic_error and not invalid_argument.
        if (parsePayloadValue(window, entry.name) != entry.value) {
            throw std::logic_error("the stamped tag does not read back the value of " + shown(entry.name));
        }
    }
    return installer;
}

}  // namespace veltrano::tools
