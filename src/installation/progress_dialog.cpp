#include "installation/progress_dialog.h"

#include <cassert>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "app/payload_tag.h"
#include "exchange/utc_time.h"
#include "installation/message_box_dialog.h"
#include "platform/platform.h"
#include "support/diagnostic_log.h"
#include "support/text.h"

namespace veltrano {

namespace {

std::u16string tagValue(const std::u16string& executablePath, const char* key) {
    const std::string value =
        executablePath.empty() ? readOwnPayloadValue(key) : readPayloadValue(FilePath(executablePath), key);
    return utf8ToUtf16(value);
}

// Begins the support log of this run of the product, replacing the last
// run's. Only the holder of the product's lock gets here, so the log of a run
// of the same product that is still going is never replaced. Without a
// download folder, or with something in the way at the name, the run goes on
// without it.
void openSupportLog(const ProductCatalogue& product) {
    DiagnosticLog& log = DiagnosticLog::instance();
    if (log.isOpen()) return;
    try {
        if (!log.openForSupport(platform::supportLogPath(product.slug()))) return;
    } catch (const std::runtime_error&) {
        return;
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    logLine("installation of product \"%s\" started at %s", utf16ToUtf8(product.code()), formatRfc3339(now));
}

}  // namespace

std::u16string fileNameOfPath(std::u16string_view path) {
#ifdef _WIN32
    const size_t slash = path.find_last_of(u"\\/");
#else
    const size_t slash = path.find_last_of(u'/');
#endif
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string subaliasFromFileName(std::u16string_view fileName) {
    const size_t plus = fileName.find(u'+');
    if (plus == std::u16string_view::npos) return {};
    const size_t dot = fileName.find(u'.', plus);
    if (dot == std::u16string_view::npos) return {};
    return std::u16string(fileName.substr(plus + 1, dot - plus - 1));
}

CUpdateProgressDlg::CUpdateProgressDlg(Window& window, DialogSetup setup)
    : m_window(window),
      m_setup(std::move(setup)),
      m_texts(m_setup.texts ? *m_setup.texts : LocalisedTexts::instance()),
      m_uiThread(std::this_thread::get_id()) {}

CUpdateProgressDlg::~CUpdateProgressDlg() {
    // A workflow thread still running here would outlive the members it
    // uses; stop it and wait instead of letting it go.
    m_closing.request_stop();
    joinWorker();
}

std::u16string CUpdateProgressDlg::text(unsigned index) const { return m_texts.text(index); }

void CUpdateProgressDlg::assertUiThread() const { assert(std::this_thread::get_id() == m_uiThread); }

bool CUpdateProgressDlg::OnInitDialog() {
    assertUiThread();
    const std::u16string executable =
        m_setup.executablePath.empty() ? platform::ownExecutablePath() : m_setup.executablePath;
    if (!executable.empty()) m_subalias = subaliasFromFileName(fileNameOfPath(executable));

    m_vid = tagValue(m_setup.executablePath, "vid");
    m_partnerId = tagValue(m_setup.executablePath, "partnerId");
    m_programId = tagValue(m_setup.executablePath, "programId");
    m_programId = platform::lowerCaseUserLocale(m_programId);

    m_product = ProductCatalogue(m_programId);
    if (m_product.index == 0) throw std::runtime_error("Invalid installer!");
    m_report.begin(m_setup.settings, m_product, m_partnerId, m_vid);

    // One installation of a product at a time: a second run (a double click)
    // would fetch the same file again and start a second product installer.
    const std::u16string caption = formatWide(text(kTextTitle), m_product.displayName());
    const std::u16string instance = m_product.slug();
    m_instanceLock.emplace(instance);
    // A lock that cannot be taken anywhere is no reason to run unguarded:
    // the user learns what is in the way.
    if (m_instanceLock->state() == platform::InstanceLock::State::Refused) {
        throw std::runtime_error(m_instanceLock->problem());
    }
    if (m_instanceLock->state() == platform::InstanceLock::State::HeldByAnotherRun) {
        // The other run owns the reports kept for the product.
        m_report.end(kOutcomeAnotherRun, 0, false);
        throw AnotherRunActive{instance, caption,
                               formatWide(text(kTextAlreadyRunning), m_product.displayName()),
                               m_report.sending()};
    }
    m_window.markInstance(instance);
    if (m_setup.supportLog) openSupportLog(m_product);

    m_window.setCaption(caption);
    m_window.show();
    m_window.setLowerText(text(kTextPreparing));
    m_window.setProgress(0);

    WorkflowReports& reports = *this;
    m_run = std::make_unique<WorkflowRun>(m_setup.settings, m_texts, reports, m_report, m_closing.get_token(),
                                          m_product, m_partnerId);
    m_workerThread = std::thread(&WorkflowRun::runWorkflow, m_run.get());
    return true;
}

void CUpdateProgressDlg::handleEvent(WorkflowEvent event) {
    assertUiThread();
    if (m_ended) return;
    struct Handler {
        CUpdateProgressDlg& dialog;
        void operator()(const ProgressUpdate& update) const { dialog.OnDownloadProgress(update); }
        void operator()(const StatusText& status) const { dialog.OnSetStatusText(status); }
        void operator()(const CloseDownloader&) const { dialog.OnCloseDownloader(); }
    };
    std::visit(Handler{*this}, event);
}

void CUpdateProgressDlg::handleCloseRequest() {
    assertUiThread();
    if (!m_ended) confirmStop();
}

void CUpdateProgressDlg::OnSetStatusText(const StatusText& status) {
    assertUiThread();
    m_window.setUpperText(status.text);
}

void CUpdateProgressDlg::OnDownloadProgress(const ProgressUpdate& update) {
    assertUiThread();
    m_window.setProgress(update.percent);
    if (m_run && m_run->readyToLaunch()) {
        // The last report a user sees (on the console, the last line) is the
        // whole file, then that its installer starts.
        m_window.setLowerText(text(kTextProgress) + u": 100%");
        m_closing.request_stop();
        joinWorker();
        launchInstaller();
        reportEnding(kOutcomeLaunched);
        m_window.setUpperText(formatWide(text(kTextInstallerStarted), m_product.displayName()));
        endDialog(kResultOk, RunOutcome::Launched);
    } else {
        m_window.setLowerText(update.text);
    }
}

void CUpdateProgressDlg::OnCloseDownloader() {
    assertUiThread();
    m_closing.request_stop();
    joinWorker();
    endDialog(kResultOk, RunOutcome::ErrorNotice);
}

void CUpdateProgressDlg::reportEnding(const char* outcome) { m_report.end(outcome, 0); }

void CUpdateProgressDlg::confirmStop() {
    assertUiThread();
    // A second close request while a box is open (the question itself, or an
    // error notice whose loop delivers it) is consumed.
    if (m_confirming) return;
    CMessageBoxDialog box(m_window);
    box.caption = text(kTextStopCaption);
    box.yesText = text(kTextStopYes);
    box.noText = text(kTextStopNo);
    box.messageText = text(kTextStopQuestion);
    m_confirming = true;
    const int answer = box.DoModal();
    m_confirming = false;
    // The run may have ended while the question was open (completion or an
    // error delivered by the box's own loop).
    if (m_ended || answer != kResultOk) return;
    m_closing.request_stop();
    joinWorker();
    reportEnding(kOutcomeStopped);
    endDialog(kResultCancel, RunOutcome::Stopped);
}

int CUpdateProgressDlg::showError(const std::u16string& message) {
    return showError(message, m_closing.get_token());
}

int CUpdateProgressDlg::showError(const std::u16string& message, std::stop_token abandon) {
    CMessageBoxDialog box(m_window);
    box.caption = text(kTextErrorCaption);
    box.yesText = text(kTextErrorYes);
    box.noText = text(kTextErrorNo);
    box.messageText = message + text(kTextWillClose);
    return box.DoModal(std::move(abandon));
}

void CUpdateProgressDlg::joinWorker() {
    if (m_workerThread.joinable()) m_workerThread.join();
}

void CUpdateProgressDlg::endDialog(int result, RunOutcome outcome) {
    if (m_ended) return;
    m_ended = true;
    m_outcome = outcome;
    m_window.endDialog(result);
}

WorkflowOutcome CUpdateProgressDlg::runOutcome() const {
    switch (m_outcome) {
        case RunOutcome::Launched:
            return {OutcomeKind::Launched, 0};
        case RunOutcome::Stopped:
            return {OutcomeKind::Stopped, 0};
        default:
            return m_run ? m_run->outcome() : WorkflowOutcome{};
    }
}

void CUpdateProgressDlg::statusText(std::u16string status) { m_window.post(StatusText{std::move(status)}); }

void CUpdateProgressDlg::progress(int32_t percent, std::u16string_view progressText) {
    ProgressUpdate update;
    update.percent = percent;
    update.setText(progressText);
    m_window.post(update);
}

void CUpdateProgressDlg::failureNotice(const std::u16string& message) {
    // After a confirmed stop the user-interface thread is waiting for the
    // workflow thread: it ends quietly instead of opening a notice nobody
    // asked for.
    if (m_closing.stop_requested()) return;
    showError(message);
    if (m_closing.stop_requested()) return;
    m_window.post(CloseDownloader{});
}

void CUpdateProgressDlg::readyToLaunch() {
    ProgressUpdate update;
    update.percent = 100;
    m_window.post(update);
}

}  // namespace veltrano
