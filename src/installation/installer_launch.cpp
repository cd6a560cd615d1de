#include "installation/installer_launch.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

#include "downloader/block_hasher.h"
#include "downloader/download_job.h"
#include "installation/progress_dialog.h"
#include "installation/workflow_run.h"
#include "platform/platform.h"
#include "support/diagnostic_log.h"
#include "support/text.h"

namespace veltrano {

namespace {

// More threads than this gain nothing: reading the file becomes the limit.
constexpr int32_t kMostCheckThreads = 8;

}  // namespace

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

int32_t firstDamagedBlock(const DownloadJob& job, int64_t fileSize, const platform::ReadFileRange& read,
                          int32_t threads) {
    std::vector<int32_t> every(static_cast<size_t>(std::max(job.blockCount(), 0)));
    std::iota(every.begin(), every.end(), 0);
    return firstDamagedBlock(job, fileSize, read, every, threads);
}

int32_t firstDamagedBlock(const DownloadJob& job, int64_t fileSize, const platform::ReadFileRange& read,
                          const std::vector<int32_t>& blocks, int32_t threads) {
    const int32_t blockCount = job.blockCount();
    if (blockCount <= 0 || fileSize != job.fileSize()) return 0;
    const auto listed = static_cast<int32_t>(blocks.size());
    if (listed == 0) return -1;
    // Blocks are independent: every processor this process may use takes the
    // next unchecked block, so the check costs the time of the hashing
    // divided among them (hardware_concurrency counts the machine's, not an
    // affinity mask's).
    if (threads <= 0) threads = platform::usableProcessorCount();
    threads = std::clamp<int32_t>(threads, 1, std::min(kMostCheckThreads, listed));
    std::atomic<int32_t> nextIndex{0};
    // The lowest damaged index into `blocks` found so far; listed while none is.
    std::atomic<int32_t> damaged{listed};
    const BlockDigestKind kind = blockDigestKind(job);
    const auto check = [&] {
        std::vector<char> buffer(static_cast<size_t>(std::min(job.blockSize(), job.fileSize())));
        for (;;) {
            const int32_t index = nextIndex.fetch_add(1);
            // Blocks are taken in order, so past a damaged one nothing lower is left.
            if (index >= damaged.load()) return;
            const int32_t block = blocks[static_cast<size_t>(index)];
            const bool known = block >= 0 && block < blockCount;
            const int32_t length = known ? job.blockLength(block) : 0;
            const bool good = known &&
                              read(job.blockOffset(block), buffer.data(), static_cast<size_t>(length)) &&
                              blockDigestHex(kind, buffer.data(), length) == expectedBlockDigest(job, block);
            if (good) continue;
            int32_t lowest = damaged.load();
            while (index < lowest && !damaged.compare_exchange_weak(lowest, index)) {
            }
            return;
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (int32_t i = 1; i < threads; ++i) helpers.emplace_back(check);
    } catch (const std::system_error&) {
        // Fewer helpers than cores: the blocks are shared among those there are.
    }
    check();
    for (std::thread& helper : helpers) helper.join();
    return damaged.load() < listed ? blocks[static_cast<size_t>(damaged.load())] : -1;
}

bool WorkflowRun::checkBeforeLaunch() {
    assertWorkflowThread();
    // Completion means every block went to the writer, not that it is on
    // disk: the file is whole once the download thread has ended.
    m_downloader.waitUntilEnded();

    const DownloadJob& job = m_downloader.job();
    // Checked here, on this thread, so that a large file on a slow disk never
    // freezes the window; held open from the check until the dialog starts
    // it, so that what starts is what was checked.
    // The file is the one the download held from its opening, so the blocks
    // this run verified on their way in are not hashed a second time.
    DownloadedFile downloaded = m_downloader.takeDownloadedFile();
    auto file = std::make_unique<platform::ProgramFile>(job.destinationPath(), std::move(downloaded.file));
    const platform::ReadFileRange read = file->reader();
    // A confirmed stop cuts the check short: the user-interface thread is
    // waiting for this thread to end.
    const platform::ReadFileRange readUnlessClosing = [&](int64_t offset, char* buffer, std::size_t length) {
        return !m_closing.stop_requested() && read(offset, buffer, length);
    };
    const int32_t damaged =
        file->isOpen() ? firstDamagedBlock(job, file->size(), readUnlessClosing, downloaded.blocksToHash) : 0;
    logLine("check before launch: %d of %d blocks hashed", static_cast<int>(downloaded.blocksToHash.size()),
            job.blockCount());
    if (m_closing.stop_requested()) {
        end(OutcomeKind::Stopped);
        return false;
    }
    if (damaged >= 0) {
        logLine("check before launch: %s, block %d does not match its digest",
                file->isOpen() ? "the file is held" : "the file cannot be opened", damaged);
        // Never start a file that is not what the server described. The saved
        // state must not count the damaged blocks as done, or the next run
        // would trust them again.
        DownloadJob restart = job;
        restart.resetWorkers();
        if (!m_stateFilePath.empty()) restart.saveState(m_stateFilePath);
        fail({OutcomeKind::DamagedFile, 0, m_texts.text(kTextInternalError)});
        return false;
    }
    m_checkedFile = std::move(file);
    return true;
}

void CUpdateProgressDlg::launchInstaller() {
    assertUiThread();
    // The run has checked the file on its own thread and holds it; only the
    // start is left. A failed start is not reported: the run ends as after a
    // started one.
    if (std::unique_ptr<platform::ProgramFile> file = m_run ? m_run->takeCheckedFile() : nullptr)
        file->start(installerArguments(m_partnerId, m_vid, m_subalias));
}

}  // namespace veltrano
