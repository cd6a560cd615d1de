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
#include "downloader/downloader.h"
#include "downloader/proxy_settings.h"
#include "exchange/build_settings.h"
#include "exchange/proxy_choice.h"
#include "installation/run_reporting.h"
#include "installation/window.h"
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

// How a run ended, for the process's exit status.
enum class RunOutcome {
    Running,      // not ended (or never started)
    Launched,     // the downloaded installer was started
    ErrorNotice,  // an error notice was shown and the run closed
    Stopped,      // the user confirmed the stop
};

// The installer's only window and the owner of a run: it reads the tag,
// starts the workflow thread, reacts to the workflow's posted messages and
// launches the downloaded installer. It talks to the screen only through its
// Window; every handler runs on the front end's user-interface thread.
//
// Its members live in three files of this folder: progress_dialog.cpp (the
// window's side: initialisation, the message handlers, the stop question
// and the error notice), workflow_thread.cpp (runWorkflow, the workflow
// thread's body) and installer_launch.cpp (launchInstaller).
class CUpdateProgressDlg {
public:
    CUpdateProgressDlg(Window& window, DialogSetup setup);
    ~CUpdateProgressDlg();
    CUpdateProgressDlg(const CUpdateProgressDlg&) = delete;
    CUpdateProgressDlg& operator=(const CUpdateProgressDlg&) = delete;

    // Reads the tag, resolves the product, takes the product's
    // one-installation lock, prepares the window and starts the workflow
    // thread. Throws std::runtime_error ("Invalid installer!", or a thread
    // that cannot be started) or AnotherRunActive before anything is shown.
    bool OnInitDialog();

    // Delivers one message on the user-interface thread: WM_CLOSE (the user's
    // close request) or one of the three private messages. Payloads are freed
    // here, also when the dialog has already ended.
    intptr_t handleMessage(uint32_t message, uintptr_t wParam);
    // Frees the payload of a message that will never be delivered.
    static void discardMessage(uint32_t message, uintptr_t wParam);

    intptr_t OnDownloadProgress(uintptr_t wParam);
    intptr_t OnSetStatusText(uintptr_t wParam);
    intptr_t OnCloseDownloader();
    // WM_CLOSE: asks whether to stop; on yes stops the run and ends the dialog.
    void confirmStop();
    // The error notice: the message with text 7 appended, in the installer's
    // own box. Runs on the calling thread's behalf (any thread), and is given
    // up unanswered once the run is closing.
    int showError(const std::u16string& message);
    // The same, given up when `abandon` is stopped before the user answers.
    int showError(const std::u16string& message, std::stop_token abandon);

    // The workflow thread's body.
    void runWorkflow();
    // Starts the downloaded installer once its file is whole and verified.
    void launchInstaller();

    RunOutcome outcome() const { return m_outcome; }

    // Read-only views for the front ends and tests.
    const std::u16string& vid() const { return m_vid; }
    const std::u16string& partnerId() const { return m_partnerId; }
    const std::u16string& programId() const { return m_programId; }
    const std::u16string& subalias() const { return m_subalias; }
    const ProductCatalogue& product() const { return m_product; }

private:
    std::u16string text(unsigned index) const;
    void joinWorker();
    void endDialog(int result, RunOutcome outcome);
    // Posts a message with a heap payload; the payload is freed here when
    // the post fails.
    template <typename Payload>
    void post(uint32_t message, std::unique_ptr<Payload> payload) {
        if (m_window.postMessage(message, reinterpret_cast<uintptr_t>(payload.get()))) payload.release();
    }
    void postProgress(int32_t percent, std::u16string_view text);
    void reportWorkflowError(const std::u16string& message, const char* outcome, int32_t code = 0);
    // The run's report: it has ended this way (run_reporting.cpp).
    void reportEnding(const char* outcome, int32_t code = 0);
    // The run's proxy decision: the user's configuration, its manual proxies probed.
    std::shared_ptr<ProxyChoice> chooseProxy();

    Window& m_window;
    const DialogSetup m_setup;
    RunReporting m_report;
    const LocalisedTexts& m_texts;
    // Held from OnInitDialog until the dialog goes away, after the workflow
    // thread and the download have ended and the installer has started.
    std::optional<platform::InstanceLock> m_instanceLock;

    // The closing flag: set (never cleared) by the user-interface thread when
    // the run ends, read by the workflow thread. A stop source rather than a
    // bare atomic flag, so that a wait of the workflow thread (a request, an
    // error notice) can end the moment it is set.
    std::stop_source m_closing;
    Downloader m_downloader;
    std::thread m_workerThread;
    ProductCatalogue m_product;
    std::u16string m_vid;
    std::u16string m_partnerId;
    std::u16string m_programId;
    std::u16string m_subalias;

    // Written by the workflow thread before beginDownload, read by the
    // user-interface thread after joining it.
    std::u16string m_stateFilePath;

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
