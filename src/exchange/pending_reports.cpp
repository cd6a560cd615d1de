#include "exchange/pending_reports.h"

#include <utility>

#include "exchange/run_report.h"
#include "support/file_path.h"
#include "support/owned_file.h"
#include "support/stdio_file.h"
#include "support/text.h"

namespace veltrano {

namespace {

constexpr char16_t kInfix[] = u"_report_";
constexpr char16_t kSuffix[] = u".txt";
constexpr size_t kRunLength = 32;

bool isRunId(std::u16string_view text) {
    if (text.size() != kRunLength) return false;
    for (const char16_t c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    }
    return true;
}

}  // namespace

PendingReports::PendingReports(std::u16string folder, std::u16string slug)
    : folder_(std::move(folder)), slug_(std::move(slug)) {}

std::u16string PendingReports::pathOf(const std::string& run) const {
    return folder_ + slug_ + kInfix + utf8ToUtf16(run) + kSuffix;
}

bool PendingReports::keep(const std::string& run, const std::string& query) const {
    try {
        if (!isRunId(utf8ToUtf16(run)) || !isRunReportQuery(query)) return false;
        if (kept().size() >= kMaxKept) return false;
        // Written to a file only the user can read, of a name nobody can
        // foresee, then renamed: a run killed meanwhile leaves no torn report.
        std::string refusal;
        return replaceOwnedFile(FilePath(pathOf(run)), refusal, [&](const FilePath& partial) {
            StdioFile out(partial, StdioFile::Mode::Truncate);
            return out.write(query) && out.close();
        });
    } catch (...) {
        return false;
    }
}

std::vector<PendingReports::Kept> PendingReports::kept() const {
    std::vector<Kept> reports;
    try {
        const std::u16string prefix = slug_ + kInfix;
        for (const std::u16string& name : folderEntryNames(FilePath(folder_))) {
            const size_t suffixLength = std::char_traits<char16_t>::length(kSuffix);
            if (name.size() != prefix.size() + kRunLength + suffixLength ||
                name.compare(0, prefix.size(), prefix) != 0 ||
                name.compare(name.size() - suffixLength, suffixLength, kSuffix) != 0 ||
                !isRunId(std::u16string_view(name).substr(prefix.size(), kRunLength)))
                continue;
            const std::u16string path = folder_ + name;
            OwnedFile file = OwnedFile::openExisting(FilePath(path), OwnedFile::Access::Read);
            if (!file.isOpen()) continue;
            std::string query;
            if (file.size() >= 0 && file.size() <= static_cast<int64_t>(kMaxRunReportQuery))
                query = readWholeFile(file.streamPath(), kMaxRunReportQuery).value_or(std::string());
            if (!isRunReportQuery(query)) {
                // Torn or not a report: nothing can be sent from it.
                file.remove();
                continue;
            }
            file.close();
            reports.push_back(Kept{path, std::move(query)});
            if (reports.size() == kMaxKept) break;
        }
    } catch (...) {
        // A folder that cannot be read keeps nothing to send.
    }
    return reports;
}

void PendingReports::remove(const Kept& report) const {
    try {
        removeOwnedFile(FilePath(report.path));
    } catch (...) {
    }
}

}  // namespace veltrano
