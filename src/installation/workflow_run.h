#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/localised_texts.h"
#include "app/product_catalogue.h"
#include "downloader/downloader.h"
#include "exchange/build_settings.h"
#include "exchange/proxy_choice.h"
#include "installation/run_reporting.h"
#include "platform/platform.h"

namespace veltrano {

// How a run ended, for whoever reports on it. The workflow decides its own
// ends in one place, WorkflowRun::end; the progress dialog adds the two only
// it sees (CUpdateProgressDlg::runOutcome).
enum class OutcomeKind {
    Running,         // not ended yet
    ReadyToLaunch,   // the file is whole, checked and held: the dialog starts it
    Launched,        // the dialog started the checked file (a failed start is not told apart)
    Stopped,         // the user confirmed the stop
    DownloadError,   // the distribution request failed; code: the transfer result (a CURLcode)
    ServerError,     // the reply carried "X-Message-Error"; code: its value
    InternalError,   // anything else: an unreadable reply, "Undefined error!" and the like
    ReplyRefused,    // a signature or expiry check refused the reply; code: the check's number + 1
    DownloadFailed,  // the download ended incomplete (text 12)
    DamagedFile,     // the whole file failed its check before launch
    Clock,           // the computer's clock puts the present far outside the reply's validity
    SignInPage,      // a network's sign-in page answered instead of the server
    ProxyRefused,    // the proxy refused the request or the transfers
    DiskSpace,       // the download folder lacks room for the file and its margin
    AnotherRun,  // another run of the product holds its lock (raised from OnInitDialog as AnotherRunActive)
};

struct WorkflowOutcome {
    OutcomeKind kind = OutcomeKind::Running;
    int32_t code = 0;  // see the kind

    bool operator==(const WorkflowOutcome&) const = default;
};

// A way a run fails: its outcome and the message of its error notice.
struct WorkflowFailure {
    OutcomeKind kind = OutcomeKind::InternalError;
    int32_t code = 0;
    std::u16string message;  // shown with the automatic-close sentence appended
};

// The failure for an error the run raised: the workflow's three English
// messages for ErrorClass and anything unforeseen, a localised notice for the
// failures this system tells apart. Logs what it was given.
WorkflowFailure failureOf(std::exception_ptr error, const LocalisedTexts& texts);

// What a run tells the user, through whoever shows it (the progress dialog).
// All called on the workflow thread.
class WorkflowReports {
public:
    virtual ~WorkflowReports() = default;
    // The upper line (WM_SET_STATUS_TEXT).
    virtual void statusText(std::u16string text) = 0;
    // The bar and the lower line (WM_DOWNLOAD_PROGRESS).
    virtual void progress(int32_t percent, std::u16string_view text) = 0;
    // The error notice, then the dialog's end (WM_CLOSE_DOWNLOADER); both
    // left out once the run is closing, as nobody waits for them then.
    virtual void failureNotice(const std::u16string& message) = 0;
    // The checked file is held (takeCheckedFile): the final report, 100 per
    // cent, on which the dialog starts it.
    virtual void readyToLaunch() = 0;
};

// One installation from the proxy decision to a checked installer file:
// runWorkflow is the workflow thread's body. It owns the Downloader and
// reports only through its WorkflowReports; it stops when `closing` is
// stopped (the dialog's m_closing).
class WorkflowRun {
public:
    // `report` gathers what the run's report tells; the run sends it when it
    // fails (the dialog when it launches or stops).
    WorkflowRun(const BuildSettings& settings, const LocalisedTexts& texts, WorkflowReports& reports,
                RunReporting& report, std::stop_token closing, ProductCatalogue product,
                std::u16string partnerId);
    WorkflowRun(const WorkflowRun&) = delete;
    WorkflowRun& operator=(const WorkflowRun&) = delete;

    // Workflow thread: the whole run; returns when it has ended.
    void runWorkflow();

    // Any thread: the run ended with the checked file held.
    bool readyToLaunch() const { return m_ready.load(); }
    // User-interface thread, after the workflow thread has been joined.
    const WorkflowOutcome& outcome() const { return m_outcome; }
    // User-interface thread, after the join: the checked file, once; null
    // unless the run is ready to launch.
    std::unique_ptr<platform::ProgramFile> takeCheckedFile();

private:
    // The one place where the run's outcome is decided.
    void end(OutcomeKind kind, int32_t code = 0);
    void fail(const WorkflowFailure& failure);
    void watchDownload();
    // The run's proxy decision: the user's configuration, its manual proxies probed.
    std::shared_ptr<ProxyChoice> chooseProxy();
    // The file whole on disk, held and checked block by block; false when the
    // run has ended otherwise (a damaged file, a stop).
    bool checkBeforeLaunch();
    void assertWorkflowThread() const;

    const BuildSettings& m_settings;
    const LocalisedTexts& m_texts;
    WorkflowReports& m_reports;
    RunReporting& m_report;
    const std::stop_token m_closing;
    const ProductCatalogue m_product;
    const std::u16string m_partnerId;

    // Workflow thread only, until it has been joined.
    std::thread::id m_thread;
    Downloader m_downloader;
    std::u16string m_stateFilePath;
    std::unique_ptr<platform::ProgramFile> m_checkedFile;
    WorkflowOutcome m_outcome;
    std::atomic<bool> m_ready{false};
};

}  // namespace veltrano
