#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/localised_texts.h"
#include "app/product_catalogue.h"
#include "exchange/build_settings.h"
#include "installation/window.h"
#include "installation/workflow_run.h"
#include "platform/platform.h"

namespace veltrano {

// What one run of the dialog set out from.
struct DialogSetup {
    BuildSettings settings;
    // The copy whose tag and file name personalise the run; empty means the
    // running executable itself.
    std::u16string executablePath;
    // The texts in the user's language; null means LocalisedTexts::instance().
    const LocalisedTexts* texts = nullptr;
    // Keep the run's diagnostic lines for support (platform::supportLogPath),
    // unless a development log is already open.
    bool supportLog = false;
};

// Raised by OnInitDialog, before anything is shown, when another run of the
// same product holds the one-installation lock.
struct AnotherRunActive {
    std::u16string instance;  // the lock's name
    std::u16string caption;   // the window title this run would have had
    std::u16string text;      // what the user is told
    // The run's report, still being sent while the notice shows.
    std::shared_ptr<void> report;
};

// How the dialog ended, for the process's exit status.
enum class RunOutcome {
    Running,      // not ended (or never started)
    Launched,     // the downloaded installer was started
    ErrorNotice,  // an error notice was shown and the run closed
    Stopped,      // the user confirmed the stop
};

// The installer's only window: it reads the tag, takes the product's lock,
// starts the run (WorkflowRun, workflow_run.h) on the workflow thread, shows
// what the run reports and starts the installer file the run has checked. It
// talks to the screen only through its Window; unless a member says
// otherwise, it runs on the front end's user-interface thread, the thread
// that constructed the dialog.
//
// Its members live in progress_dialog.cpp, but for launchInstaller
// (installer_launch.cpp, beside the check before launch).
class CUpdateProgressDlg : private WorkflowReports {
public:
    CUpdateProgressDlg(Window& window, DialogSetup setup);
    ~CUpdateProgressDlg() override;
    CUpdateProgressDlg(const CUpdateProgressDlg&) = delete;
    CUpdateProgressDlg& operator=(const CUpdateProgressDlg&) = delete;

    // Reads the tag, resolves the product, takes the product's
    // one-installation lock, prepares the window and starts the workflow
    // thread. Throws std::runtime_error ("Invalid installer!", or a thread
    // that cannot be started) or AnotherRunActive before anything is shown.
    bool OnInitDialog();

    // Delivers one event the run posted (dropped once the dialog has ended).
    void handleEvent(WorkflowEvent event);
    // The user's close request (the close box, Esc): the stop question,
    // unless the dialog has ended.
    void handleCloseRequest();

    void OnDownloadProgress(const ProgressUpdate& update);
    void OnSetStatusText(const StatusText& status);
    void OnCloseDownloader();
    // Asks whether to stop; on yes stops the run and ends the dialog.
    void confirmStop();
    // The error notice: the message with text 7 appended, in the installer's
    // own box. Runs on the calling thread's behalf (any thread), and is given
    // up unanswered once the run is closing.
    int showError(const std::u16string& message);
    // The same, given up when `abandon` is stopped before the user answers.
    int showError(const std::u16string& message, std::stop_token abandon);

    // Starts the installer file the run has checked and holds.
    void launchInstaller();

    RunOutcome outcome() const { return m_outcome; }
    // After the modal run: how the installation ended (AnotherRun is raised
    // from OnInitDialog instead, as AnotherRunActive).
    WorkflowOutcome runOutcome() const;

    // Read-only views for the front ends and tests.
    const std::u16string& vid() const { return m_vid; }
    const std::u16string& partnerId() const { return m_partnerId; }
    const std::u16string& programId() const { return m_programId; }
    const std::u16string& subalias() const { return m_subalias; }
    const ProductCatalogue& product() const { return m_product; }

private:
    // WorkflowReports, called on the workflow thread: each posts its event.
    void statusText(std::u16string text) override;
    void progress(int32_t percent, std::u16string_view text) override;
    void failureNotice(const std::u16string& message) override;
    void readyToLaunch() override;

    std::u16string text(unsigned index) const;
    void joinWorker();
    void endDialog(int result, RunOutcome outcome);
    void assertUiThread() const;
    // The run's report: it has ended this way (launched, stopped).
    void reportEnding(const char* outcome);

    Window& m_window;
    const DialogSetup m_setup;
    RunReporting m_report;
    const LocalisedTexts& m_texts;
    const std::thread::id m_uiThread;
    // Held from OnInitDialog until the dialog goes away, after the workflow
    // thread and the download have ended and the installer has started.
    std::optional<platform::InstanceLock> m_instanceLock;

    // The closing flag: set (never cleared) by the user-interface thread when
    // the run ends, read by the workflow thread. A stop source rather than a
    // bare atomic flag, so that a wait of the workflow thread (a request, an
    // error notice) can end the moment it is set.
    std::stop_source m_closing;
    // The run, made by OnInitDialog; its thread is m_workerThread.
    std::unique_ptr<WorkflowRun> m_run;
    std::thread m_workerThread;
    ProductCatalogue m_product;
    std::u16string m_vid;
    std::u16string m_partnerId;
    std::u16string m_programId;
    std::u16string m_subalias;

    // User-interface thread only.
    RunOutcome m_outcome = RunOutcome::Running;
    bool m_ended = false;
    bool m_confirming = false;
};

// The part of an executable's file name between the first "+" and the next
// "." after it; empty when there is none.
std::u16string subaliasFromFileName(std::u16string_view fileName);
// The last component of a path.
std::u16string fileNameOfPath(std::u16string_view path);

}  // namespace veltrano
