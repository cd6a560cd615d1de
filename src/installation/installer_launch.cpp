#include "installation/installer_launch.h"

#include <algorithm>
#include <vector>

#include "downloader/download_job.h"
#include "installation/progress_dialog.h"
#include "platform/platform.h"
#include "support/sha1.h"
#include "support/text.h"

namespace veltrano {

std::vector<std::u16string> installerArguments(const std::u16string& partnerId, const std::u16string& vid,
                                               const std::u16string& subalias) {
    std::vector<std::u16string> arguments;
    if (!partnerId.empty()) arguments.push_back(u"/partnerId=" + partnerId);
    // The subalias goes with the vid, not on its own.
    if (!vid.empty()) {
        arguments.push_back(u"/vid=" + vid);
        arguments.push_back(u"/subalias=" + subalias);
    }
    return arguments;
}

int32_t firstDamagedBlock(const DownloadJob& job, int64_t fileSize, const platform::ReadFileRange& read) {
    const int32_t blockCount = job.blockCount();
    if (blockCount <= 0 || fileSize != job.fileSize()) return 0;
    std::vector<char> buffer(static_cast<size_t>(std::min(job.blockSize(), job.fileSize())));
    for (int32_t block = 0; block < blockCount; ++block) {
        const int32_t length = job.blockLength(block);
        if (!read(job.blockOffset(block), buffer.data(), static_cast<size_t>(length))) return block;
        if (sha1Hex(buffer.data(), length) != job.blockHash(block)) return block;
    }
    return -1;
}

void CUpdateProgressDlg::launchInstaller() {
    // Completion means every block went to the writer, not that it is on
    // disk: the file is whole once the download thread has ended.
    m_downloader.waitUntilEnded();

    const DownloadJob& job = m_downloader.job();
    // The file is checked while held open, and held until it has started:
    // on Windows nothing can change it between the check and the start.
    // A failed start is not reported: the run ends as after a started one.
    int32_t damaged = 0;  // also when the file cannot be opened
    platform::launchProgram(job.destinationPath(), installerArguments(m_partnerId, m_vid, m_subalias),
                            [&](int64_t size, const platform::ReadFileRange& read) {
                                damaged = firstDamagedBlock(job, size, read);
                                return damaged < 0;
                            });
    if (damaged >= 0) {
        // Never start a file that is not what the server described. The saved
        // state must not count the damaged blocks as done, or the next run
        // would trust them again.
        DownloadJob restart = job;
        restart.resetWorkers();
        if (!m_stateFilePath.empty()) restart.saveState(m_stateFilePath);
        showError(text(kTextInternalError), {});
        endDialog(kResultOk, RunOutcome::ErrorNotice);
    }
}

}  // namespace veltrano
