#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace veltrano {

// Reports of earlier runs of one product that could not be sent, kept in the
// download folder beside the state files until a later run sends them. Each
// is one small file of the user's own ("SLUG_report_RUN.txt", the query of
// runReportQuery), created exclusively like the installer's other files
// there; what is not such a file is left alone, and a file that holds no
// report is removed.
class PendingReports {
public:
    static constexpr size_t kMaxKept = 4;

    struct Kept {
        std::u16string path;
        std::string query;
    };

    // folder ends with a path separator, as platform::downloadFolder does.
    PendingReports(std::u16string folder, std::u16string slug);

    // Keeps the report of run `run` (32 hexadecimal digits); false when
    // kMaxKept are kept already, the query is not a report's or the file
    // cannot be made.
    bool keep(const std::string& run, const std::string& query) const;
    // The reports kept, at most kMaxKept.
    std::vector<Kept> kept() const;
    // Forgets a report once it is sent.
    void remove(const Kept& report) const;

private:
    std::u16string pathOf(const std::string& run) const;

    std::u16string folder_;
    std::u16string slug_;
};

}  // namespace veltrano
