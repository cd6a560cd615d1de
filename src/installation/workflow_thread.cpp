// The workflow thread: one installation from the proxy decision to the
// checked installer file.
#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "downloader/disk_space.h"
#include "downloader/download_job.h"
#include "exchange/clock_notice.h"
#include "exchange/distribution_info.h"
#include "exchange/proxy_choice.h"
#include "exchange/proxy_configuration.h"
#include "exchange/run_report.h"
#include "exchange/sign_in_page.h"
#include "installation/workflow_run.h"
#include "platform/platform.h"
#include "platform/user_proxy_configuration.h"
#include "support/diagnostic_log.h"
#include "support/text.h"
#include "transport/http_library.h"
#include "transport/proxy_settings.h"

namespace veltrano {

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(30);

// The temporary folder lacks room for the installer file and the margin.
struct DiskSpaceShortage {
    std::u16string message;
};

int64_t wholeMebibytes(int64_t bytes) { return (bytes + (int64_t{1} << 20) - 1) >> 20; }

// Reserving the installer file must leave the file system its margin; the
// user learns how much is missing before anything is written.
void checkDiskSpace(const LocalisedTexts& texts, const std::u16string& folder,
                    const std::u16string& destinationPath, int32_t fileSize) {
    const DestinationSpace space = destinationSpace(FilePath(destinationPath), fileSize);
    if (space.enough()) return;
    std::u16string message = texts.text(kTextDiskSpaceShortage);
    message = formatWide(message, utf8ToUtf16(std::to_string(wholeMebibytes(space.needed))));
    message = formatWide(message, utf8ToUtf16(std::to_string(space.available >> 20)));
    throw DiskSpaceShortage{formatWide(message, folder)};
}

// The addresses the download asks, as the Downloader makes them: each
// server followed by the file's path, or the path alone without servers.
std::vector<std::string> downloadAddresses(const DownloadJob& job) {
    std::vector<std::string> addresses;
    for (const std::string& server : job.servers()) addresses.push_back(server + job.fileUrl());
    if (addresses.empty()) addresses.push_back(job.fileUrl());
    return addresses;
}

// The report's word for a way the run fails; null for the ends that are
// not failures (the dialog reports a launch and a stop).
const char* failureOutcomeWord(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::DownloadError:
            return kOutcomeDownloadError;
        case OutcomeKind::ServerError:
            return kOutcomeServerError;
        case OutcomeKind::InternalError:
            return kOutcomeInternalError;
        case OutcomeKind::ReplyRefused:
            return kOutcomeReplyRefused;
        case OutcomeKind::SignInPage:
            return kOutcomeSignInPage;
        case OutcomeKind::ProxyRefused:
            return kOutcomeProxyRefused;
        case OutcomeKind::DiskSpace:
            return kOutcomeDiskSpace;
        case OutcomeKind::DownloadFailed:
            return kOutcomeDownloadFailed;
        case OutcomeKind::DamagedFile:
            return kOutcomeDamagedFile;
        case OutcomeKind::Clock:
            return kOutcomeClock;
        case OutcomeKind::Running:
        case OutcomeKind::ReadyToLaunch:
        case OutcomeKind::Launched:
        case OutcomeKind::Stopped:
        case OutcomeKind::AnotherRun:
            return nullptr;
    }
    return nullptr;
}

}  // namespace

WorkflowFailure failureOf(std::exception_ptr error, const LocalisedTexts& texts) {
    try {
        std::rethrow_exception(error);
    } catch (const ErrorClass& e) {
        if (e.kind == ErrorClass::kDownloadError)
            return {OutcomeKind::DownloadError, e.code, downloadErrorMessage(e.code)};
        if (e.kind == ErrorClass::kServerError)
            return {OutcomeKind::ServerError, e.code, serverErrorMessage(e.code)};
        logLine("workflow: exchange error of kind %d, code %d, reported as an internal error", e.kind,
                e.code);
    } catch (const ProxyRefused&) {
        return {OutcomeKind::ProxyRefused, 0, texts.text(kTextProxyRefused)};
    } catch (const DiskSpaceShortage& shortage) {
        return {OutcomeKind::DiskSpace, 0, shortage.message};
    } catch (const SignInRequired&) {
        // The network, not the server, answered: signing in to it helps, and
        // nothing of an earlier run has been touched.
        return {OutcomeKind::SignInPage, 0, texts.text(kTextSignInRequired)};
    } catch (const ReplyRefused& refused) {
        // A clock far off is the user's to set right; any other refusal has
        // the notice of any unreadable reply, and the report tells which check.
        if (std::optional<std::u16string> notice = clockNoticeFor(refused, texts.text(kTextClockWrong)))
            return {OutcomeKind::Clock, 0, std::move(*notice)};
        logLine("workflow: internal error: %s", describeError(std::current_exception()));
        return {OutcomeKind::ReplyRefused, static_cast<int32_t>(refused.check) + 1, kInternalErrorMessage};
    } catch (...) {
        // The user is told no more than "Internal Error."; the log says what it was.
        logLine("workflow: internal error: %s", describeError(std::current_exception()));
    }
    return {OutcomeKind::InternalError, 0, kInternalErrorMessage};
}

WorkflowRun::WorkflowRun(const BuildSettings& settings, const LocalisedTexts& texts, WorkflowReports& reports,
                         RunReporting& report, std::stop_token closing, ProductCatalogue product,
                         std::u16string partnerId)
    : m_settings(settings),
      m_texts(texts),
      m_reports(reports),
      m_report(report),
      m_closing(std::move(closing)),
      m_product(std::move(product)),
      m_partnerId(std::move(partnerId)) {}

void WorkflowRun::assertWorkflowThread() const { assert(std::this_thread::get_id() == m_thread); }

void WorkflowRun::end(OutcomeKind kind, int32_t code) {
    assertWorkflowThread();
    m_outcome = {kind, code};
    m_report.downloadFigures(m_downloader.receivedBytes(), m_downloader.lastMirror());
    // A run that fails tells its report before the notice opens; a launch and
    // a stop are the dialog's to tell. Once the run is closing, whatever
    // ended it was the user's stop, which the dialog reports.
    if (const char* word = failureOutcomeWord(kind); word && !m_closing.stop_requested())
        m_report.end(word, code);
    m_ready = kind == OutcomeKind::ReadyToLaunch;
}

void WorkflowRun::fail(const WorkflowFailure& failure) {
    end(failure.kind, failure.code);
    m_reports.failureNotice(failure.message);
}

std::unique_ptr<platform::ProgramFile> WorkflowRun::takeCheckedFile() {
    return m_ready ? std::move(m_checkedFile) : nullptr;
}

std::shared_ptr<ProxyChoice> WorkflowRun::chooseProxy() {
    try {
        const platform::UserProxyConfiguration user = platform::userProxyConfiguration();
        ProxyConfiguration configuration;
        switch (user.source) {
            case platform::UserProxyConfiguration::Source::None:
                // Nothing could be read: no usable proxy, nothing to probe.
                return std::make_shared<ProxyChoice>();
            case platform::UserProxyConfiguration::Source::InternetSettings:
                configuration = ProxyConfiguration::fromInternetSettings(user.manualProxy, user.bypassList,
                                                                         user.autoDetect, user.autoConfigUrl);
                break;
            case platform::UserProxyConfiguration::Source::Environment:
                configuration = ProxyConfiguration::fromEnvironment(user.httpProxy, user.httpsProxy,
                                                                    user.allProxy, user.noProxy);
                break;
        }
        ProxyChoice::AutomaticProxies automatic;
        if (configuration.hasAutomaticConfiguration()) {
            auto resolver = std::make_shared<platform::AutomaticProxyResolver>(configuration.autoDetect(),
                                                                               configuration.autoConfigUrl());
            automatic = [resolver](const std::string& url) { return resolver->proxiesFor(url); };
        }
        auto choice = std::make_shared<ProxyChoice>(
            std::move(configuration), probeAt(m_settings.probeUrl, m_settings.requestLimits, m_closing),
            std::move(automatic));
        choice->probeManualProxies();
        return choice;
    } catch (...) {
        // No usable proxy: direct connections.
        logLine("proxy: the configuration could not be used, so connections go direct: %s",
                describeError(std::current_exception()));
        return std::make_shared<ProxyChoice>();
    }
}

void WorkflowRun::runWorkflow() {
    m_thread = std::this_thread::get_id();
    DownloadJob saved;
    DownloadJob fresh;
    initHttpLibrary();
    const std::shared_ptr<ProxyChoice> proxies = chooseProxy();

    try {
        const ProxySettings distributionProxy =
            proxies->proxyFor(distributionEndpoint(m_product, m_settings));
        m_report.distributionProxy(distributionProxy);
        const DistributionInfo info =
            fetchDistributionInfo(m_product, m_partnerId, distributionProxy, m_settings, m_closing);
        m_report.version(info.version);

        fresh.setFileUrl(info.fileUrl);
        fresh.setFileSize(info.fileSize);
        fresh.setBlockSize(info.blockSize);
        fresh.setFileSha1(info.fileSha1);
        fresh.prepareWorkers();
        fresh.setServers(info.servers);
        fresh.setBlockHashes(info.blockHashes);
        fresh.setBlockSha256s(info.blockSha256s);

        // The temporary folder, or an elevated run's own folder inside it.
        const std::u16string folder = platform::downloadFolder();
        const std::u16string sha1 = utf8ToUtf16(info.fileSha1);
        const std::u16string statePath = folder + sha1 + u".txt";
        const std::u16string destinationPath = folder + m_product.slug() + u"_" + sha1 + u".exe";
        fresh.setDestinationPath(destinationPath);

        // A reply whose digests do not describe the file block for block is
        // refused before any file is made for it.
        if (!fresh.isValid() || !fresh.hasExactBlockPlan()) throw std::runtime_error("Undefined error!");

        m_reports.statusText(formatWide(m_texts.text(kTextVersion), info.version));
        checkDiskSpace(m_texts, folder, destinationPath, info.fileSize);

        if (saved.loadState(statePath)) {
            if (!saved.verifyExistingFile()) saved.resetWorkers();
            if (!fresh.sameDownload(saved)) saved = fresh;
        } else {
            saved = fresh;
        }
        // The state file keeps the SHA-1 texts only; the blocks are checked by the reply's SHA-256.
        saved.setBlockSha256s(info.blockSha256s);
        saved.saveState(statePath);
        m_stateFilePath = statePath;

        // Each download address is decided here, probes included, so that
        // the download thread finds its answers ready; the choice goes with
        // the Downloader for any address it asks besides.
        for (const std::string& url : downloadAddresses(saved)) proxies->proxyFor(url);
        m_downloader.reset();
        m_downloader.setDownloadBound(m_settings.downloadBound);
        m_downloader.setProxySettings([proxies](const std::string& url) { return proxies->proxyFor(url); });
        m_downloader.setJob(saved);
        m_downloader.setStateFilePath(statePath);
        m_report.downloadStarting(saved.savedBytes() > 0);
        // Until the download ends, fails or is stopped.
        const platform::SystemAwake awake;
        m_downloader.beginDownload();

        watchDownload();
    } catch (...) {
        fail(failureOf(std::current_exception(), m_texts));
    }
}

void WorkflowRun::watchDownload() {
    assertWorkflowThread();
    if (m_closing.stop_requested()) {
        m_downloader.stop();
        end(OutcomeKind::Stopped);
        return;
    }
    const std::u16string progressWord = m_texts.text(kTextProgress);
    for (;;) {
        std::this_thread::sleep_for(kWatchInterval);
        const DownloadJob& job = m_downloader.job();
        // Once the download thread has ended, a job that is not complete never will be.
        const bool ended = !m_downloader.isDownloading();
        if (job.isComplete()) {
            if (checkBeforeLaunch()) {
                end(OutcomeKind::ReadyToLaunch);
                m_reports.readyToLaunch();
            }
            return;
        }
        if (ended) {
            // A proxy that refused the transfers is the likely cause, and one
            // the user can do something about.
            if (m_downloader.proxyRefused()) {
                fail({OutcomeKind::ProxyRefused, 0, m_texts.text(kTextProxyRefused)});
            } else {
                fail({OutcomeKind::DownloadFailed, 0, m_texts.text(kTextInternalError)});
            }
            return;
        }
        const int32_t percent = static_cast<int32_t>(m_downloader.downloadedBytes() * 100.0 / job.fileSize());
        m_reports.progress(percent, progressWord + u": " + utf8ToUtf16(std::to_string(percent)) + u"%");
        if (m_closing.stop_requested()) {
            m_downloader.stop();
            end(OutcomeKind::Stopped);
            return;
        }
    }
}

}  // namespace veltrano
