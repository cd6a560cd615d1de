#include "publish/reply_history.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/published_layout.h"

namespace fs = std::filesystem;

namespace veltrano::tools {

namespace {

// A reply is at most a megabyte; a live one above that no installer reads.
constexpr std::uint64_t kMaxReplyBytes = 1 << 20;

// The kept replies, oldest first, by their number; other files are left alone.
std::vector<std::pair<std::uint64_t, fs::path>> keptReplies(const fs::path& folder) {
    std::vector<std::pair<std::uint64_t, fs::path>> kept;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json" || !entry.is_regular_file(error)) continue;
        const std::string_view stem(name.data(), name.size() - 5);
        std::uint64_t number = 0;
        const auto [end, problem] = std::from_chars(stem.data(), stem.data() + stem.size(), number);
        if (problem != std::errc() || end != stem.data() + stem.size() || number == 0) continue;
        kept.emplace_back(number, entry.path());
    }
    if (error && error != std::errc::no_such_file_or_directory) {
        throw std::runtime_error("cannot read " + folder.string() + ": " + error.message());
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Numbers of six digits or more, so that a listing sorts as the history runs.
std::string fileNameFor(std::uint64_t number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return digits + ".json";
}

}  // namespace

fs::path historyFolder(const fs::path& published, std::string_view code) {
    return published / "history" / std::string(code);
}

void keepReplacedReply(const fs::path& published, std::string_view code, const std::string& replacement) {
    const fs::path live = replyPath(published, code);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(live, error);
    // No live reply, or none an installer could read: nothing worth keeping,
    // and nothing that may stop its replacement.
    if (error || size > kMaxReplyBytes) return;
    const std::string current = readWholeFile(
        live, kMaxReplyBytes, "a live reply above 1,048,576 bytes is no reply an installer reads");
    // Publishing the same reply again (a retried go-live) keeps nothing new.
    if (current == replacement) return;

    const fs::path folder = historyFolder(published, code);
    fs::create_directories(folder);
    std::vector<std::pair<std::uint64_t, fs::path>> kept = keptReplies(folder);
    if (!kept.empty() && readWholeFile(kept.back().second, kMaxReplyBytes) == current) return;
    const std::uint64_t number = kept.empty() ? 1 : kept.back().first + 1;
    AtomicFile copy(folder / fileNameFor(number), 0644);
    copy.write(current);
    copy.commit();
    kept.emplace_back(number, folder / fileNameFor(number));
    while (kept.size() > kKeptReplies) {
        fs::remove(kept.front().second);
        kept.erase(kept.begin());
    }
}

std::optional<fs::path> newestKeptReply(const fs::path& published, std::string_view code) {
    const std::vector<std::pair<std::uint64_t, fs::path>> kept = keptReplies(historyFolder(published, code));
    if (kept.empty()) return std::nullopt;
    return kept.back().second;
}

std::size_t keptReplyCount(const fs::path& published, std::string_view code) {
    return keptReplies(historyFolder(published, code)).size();
}

}  // namespace veltrano::tools
