#include "app/payload_tag.h"

#include <algorithm>

#include "platform/platform.h"
#include "support/file_path.h"
#include "support/stdio_file.h"
#include "support/text.h"

namespace veltrano {

std::string parsePayloadValue(std::string_view window, std::string_view key) {
    const auto marker = window.find(kPayloadMarker);
    if (marker == std::string_view::npos) return {};
    std::string_view rest = window.substr(marker + kPayloadMarker.size());
    for (;;) {
        const auto end = rest.find(';');
        // No terminator, or an empty entry: the tag ends here.
        if (end == std::string_view::npos || end == 0) return {};
        const std::string_view entry = rest.substr(0, end);
        const auto equals = entry.find('=');
        if (equals != std::string_view::npos && equals != 0 && entry.substr(0, equals) == key) {
            return std::string(entry.substr(equals + 1));
        }
        rest.remove_prefix(end + 1);
    }
}

namespace {

// The window of a file, or empty when the file cannot be read.
std::string readWindow(const FilePath& path) {
    // Only plain files: opening a FIFO would wait for a writer forever.
    if (!isRegularFile(path)) return {};
    StdioFile in(path, StdioFile::Mode::Read);
    if (!in.isOpen()) return {};
    const int64_t size = in.size();
    if (size <= 0) return {};
    const int64_t length = std::min<int64_t>(size, kPayloadWindowSize);
    if (!in.seek(size - length)) return {};
    std::string window(static_cast<std::size_t>(length), '\0');
    // Only bytes actually read from the file are parsed.
    if (!in.read(window.data(), window.size())) return {};
    return window;
}

}  // namespace

std::string readPayloadValue(const FilePath& path, const std::string& key) {
    try {
        return parsePayloadValue(readWindow(path), key);
    } catch (const std::exception&) {
        return {};
    }
}

std::string readOwnPayloadValue(const std::string& key) {
    const std::u16string own = platform::ownExecutablePath();
    if (own.empty()) return {};
    return readPayloadValue(pathFromWide(own), key);
}

}  // namespace veltrano
