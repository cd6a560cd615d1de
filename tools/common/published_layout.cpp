/*
 * Maps product codes and file addresses to paths below the published folder. The path builders do
 * no checking themselves, so canNameReplyFile and checkFileUrl have to run before them on outside
 * input.
 */
#include "common/published_layout.h"

#include <stdexcept>
#include <string>

namespace veltrano::tools {

bool canNameReplyFile(std::string_view code) {
    if (code.empty()) return false;
    for (char c : code) {
        // With neither dots nor slashes allowed, a code cannot form ".." or a further folder
        // level.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::filesystem::path repliesFolder(const std::filesystem::path& published) { return published / "replies"; }

std::filesystem::path filesFolder(const std::filesystem::path& published) { return published / "files"; }

std::filesystem::path replyPath(const std::filesystem::path& published, std::string_view code) {
    return repliesFolder(published) / (std::string(code) + ".json");
}

std::filesystem::path stagedReplyPath(const std::filesystem::path& published, std::string_view code) {
    return published / "staged" / (std::string(code) + ".json");
}

void checkFileUrl(std::string_view fileUrl) {
    auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("file url \"" + std::string(fileUrl) + "\" " + why);
    };
    // The empty case is tested first because front() needs at least one character. refuse always
    // throws, so the steps after it can rely on the check.
    if (fileUrl.empty() || fileUrl.front() != '/') refuse("must start with '/'");
    std::string_view rest = fileUrl.substr(1);
    for (;;) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (segment.empty()) refuse("has an empty path segment");
        if (segment == "." || segment == "..") refuse("has a '.' or '..' segment");
        for (char c : segment) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("._-~+").find(c) != std::string_view::npos;
            if (!plain) refuse("holds a character other than A-Z a-z 0-9 . _ - ~ + and '/'");
        }
        // The last segment has no slash after it. An address such as "/a/" goes round once more
        // with an empty rest and is refused.
        if (slash == std::string_view::npos) return;
        rest.remove_prefix(slash + 1);
    }
}

std::filesystem::path publishedFilePath(const std::filesystem::path& published, std::string_view fileUrl) {
    // The leading slash is dropped because joining a path with an absolute one discards the left
    // side: "files" / "/a" would give "/a".
    return filesFolder(published) / std::string(fileUrl.substr(1));
}

}  // namespace veltrano::tools
