#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::tools {

struct TagEntry {
    std::string name;
    std::string value;
};

// Splits a "name=value" argument at its first '='. Throws std::invalid_argument
// when there is no '='.
TagEntry parseTagEntry(std::string_view argument);

// "PayloadInfo:" and one "name=value;" per entry, in the given order. Throws
// std::invalid_argument for anything the installer's reader would read back
// differently: an empty name, a name holding '=' or ';', a value holding ';',
// a NUL byte, a repeated name, no entries, or a tag longer than the window
// the reader searches.
std::string buildPayloadTag(const std::vector<TagEntry>& entries);

// Offset of the first payload marker within the last window of a file's
// bytes, or std::string::npos when the window holds none.
std::size_t findMarkerInWindow(std::string_view fileBytes);

// The installer's bytes with the tag appended. An installer that already
// carries a tag is refused unless `replace` is set, which cuts it off at its
// old marker first. A signed Windows executable gets the tag inside its
// Authenticode signature, as the last unauthenticated attribute of its last
// SignerInfo (signature_tag.h): the signature stays valid, nothing but the
// tag's attribute follows it, and the tag still ends the file. A tag an
// earlier version put behind the signature's DER is moved into it. One with
// bytes after its certificate table, a signature that is not DER of the
// expected shape, or inconsistent headers is refused. Throws
// std::invalid_argument when the reader would not find exactly this tag in
// the result.
std::string stampPayloadTag(std::string installer, const std::vector<TagEntry>& entries, bool replace);

}  // namespace veltrano::tools
