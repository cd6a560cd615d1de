/*
 * Runs the progress dialog modally and turns its outcome, or the exception that ended it, into the
 * process exit status.
 */
#include "installation/update_progress_app.h"

#include <stdexcept>

#include "support/text.h"

namespace veltrano {

int CUpdateProgressApp::InitInstance(Window& frontEnd, DialogSetup setup) {
    RunOutcome outcome = RunOutcome::Running;
    try {
        CUpdateProgressDlg dialog(frontEnd, std::move(setup));
        frontEnd.doModal(dialog);
        // Read inside the try block because the dialog is destroyed at its end; doModal's own
        // result is ignored.
        outcome = dialog.outcome();
    } catch (const AnotherRunActive& active) {
        // Unwinding has already destroyed the dialog, so the box appears with no dialog running,
        // as Window requires.
        frontEnd.showAlreadyRunning(active.instance, active.caption, active.text);
        return kExitAlreadyRunning;
    } catch (const std::runtime_error& error) {
        // The caption stays English in every language: the localised texts
        // may be what failed.
        frontEnd.showStartupError(u"Error!", utf8ToUtf16(error.what()));
        return kExitInvalidInstaller;
    }
    switch (outcome) {
        case RunOutcome::Launched:
            return kExitLaunched;
        case RunOutcome::Stopped:
            return kExitStopped;
        // Also covers an outcome still at Running, which exits with 1.
        default:
            return kExitErrorNotice;
    }
}

}  // namespace veltrano
