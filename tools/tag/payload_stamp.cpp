#include "tag/payload_stamp.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "app/payload_tag.h"
#include "tag/signature_tag.h"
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

// The signature in the last entry of a signed executable's certificate
// table, and what follows its DER up to the end of the table.
struct LastSignature {
    std::size_t offset = 0;  // of the DER in the file
    SignatureLayout layout;
    std::size_t trailing = 0;  // offset of the bytes after the DER
};

LastSignature readLastSignature(std::string_view installer, const CertificateTable& table) {
    LastSignature signature;
    signature.offset = table.lastEntryOffset + kCertificateHeaderSize;
    signature.layout =
        inspectSignature(installer.substr(signature.offset, table.lastEntryLength - kCertificateHeaderSize));
    signature.trailing = signature.offset + signature.layout.length;
    return signature;
}

// Whether `bytes` is a tag as an earlier veltrano-tag put it behind the
// signature: NUL bytes (the entry's padding when it was signed), the marker
// and text, then NUL bytes of alignment.
bool isTagBehindSignature(std::string_view bytes) {
    const std::size_t marker = bytes.find(kPayloadMarker);
    if (marker == std::string_view::npos) return false;
    if (bytes.substr(0, marker).find_first_not_of('\0') != std::string_view::npos) return false;
    const std::size_t textEnd = std::min(bytes.find('\0', marker), bytes.size());
    return bytes.substr(textEnd).find_first_not_of('\0') == std::string_view::npos;
}

// The signed installer with `tag` in its signature, in place of a tag it
// carries there or (as earlier versions of this tool stamped it) behind the
// signature's DER; the caller has made sure a tag is replaced only when asked.
std::string stampSignedInstaller(const std::string& installer, const CertificateTable& table,
                                 std::size_t oldMarker, const std::string& tag, bool replace) {
    const LastSignature signature = readLastSignature(installer, table);
    const std::string_view trailing = std::string_view(installer).substr(signature.trailing);
    if (trailing.find_first_not_of('\0') != std::string_view::npos) {
        if (!isTagBehindSignature(trailing)) {
            throw std::invalid_argument(
                std::to_string(trailing.size()) +
                " bytes that are not padding follow the signature inside its certificate "
                "table; refusing to tag it");
        }
        if (!replace) {
            throw std::invalid_argument(
                "the installer already carries a payload tag behind its signature (use "
                "--replace to swap it)");
        }
    }
    if (oldMarker != std::string::npos) {
        const auto& value = signature.layout.tagValue;
        const bool inTagAttribute = value && oldMarker >= signature.offset + value->offset &&
                                    oldMarker - signature.offset - value->offset < value->size;
        if (!inTagAttribute && oldMarker < signature.trailing) {
            throw std::invalid_argument(
                "the payload marker at offset " + std::to_string(oldMarker) +
                " lies in the signed part of the file or in its signature, not in the "
                "signature's tag; refusing to cut there");
        }
    }
    std::string copy = installer;
    replaceLastCertificate(
        copy, table,
        signatureWithTag(std::string_view(installer).substr(signature.offset, signature.layout.length), tag));
    return copy;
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
        if (!isSigned || old >= layout.table.end()) {
            // A tag is text; a marker followed by NUL bytes is part of the
            // program image, and cutting there would break the executable.
            if (installer.find('\0', old) != std::string::npos) {
                throw std::invalid_argument("the payload marker at offset " + std::to_string(old) +
                                            " is followed by binary data, not a tag; refusing to cut there");
            }
            installer.resize(old);
            layout = inspectPe(installer);
            old = std::string::npos;
        }
    }
    if (isSigned) {
        // Bytes after the table are hashed by Authenticode: the signature
        // would break whatever the tag did.
        if (layout.table.end() != installer.size()) {
            throw std::invalid_argument(
                std::to_string(installer.size() - layout.table.end()) +
                " bytes follow the certificate table of the signed installer (something was appended after "
                "signing); refusing to tag it");
        }
        installer = stampSignedInstaller(installer, layout.table, old, tag, replace);
    } else {
        installer += tag;
    }
    // Either way the tag ends the file.
    const std::size_t tagOffset = installer.size() - tag.size();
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
