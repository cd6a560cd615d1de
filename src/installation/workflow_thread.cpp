// The workflow thread: one installation from the proxy decision to the
// completion report, as a member of the progress dialog.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "downloader/disk_space.h"
#include "downloader/download_job.h"
#include "downloader/http_library.h"
#include "downloader/proxy_settings.h"
#include "exchange/distribution_info.h"
#include "exchange/proxy_choice.h"
#include "exchange/proxy_configuration.h"
#include "installation/progress_dialog.h"
#include "platform/platform.h"
#include "platform/proxy_configuration.h"
#include "support/text.h"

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
void checkDiskSpace(const std::u16string& folder, const std::u16string& destinationPath, int32_t fileSize) {
    const DestinationSpace space = destinationSpace(std::filesystem::path(destinationPath), fileSize);
    if (space.enough()) return;
    throw DiskSpaceShortage{
        utf8ToUtf16("Not enough free disk space: " + std::to_string(wholeMebibytes(space.needed)) +
                    " MB needed, " + std::to_string(space.available >> 20) + " MB free in ") +
        folder + u". "};
}

// The addresses the download asks, as the Downloader makes them: each
// server followed by the file's path, or the path alone without servers.
std::vector<std::string> downloadAddresses(const DownloadJob& job) {
    std::vector<std::string> addresses;
    for (const std::string& server : job.servers()) addresses.push_back(server + job.fileUrl());
    if (addresses.empty()) addresses.push_back(job.fileUrl());
    return addresses;
}

std::u16string withCode(const char* format, int32_t code) {
    // The two numbered messages: "... (system code: %i). "
    std::string text = format;
    const size_t at = text.find("%i");
    text.replace(at, 2, std::to_string(code));
    return utf8ToUtf16(text);
}

}  // namespace

std::shared_ptr<ProxyChoice> CUpdateProgressDlg::chooseProxy() {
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
                configuration =
                    ProxyConfiguration::fromEnvironment(user.httpProxy, user.httpsProxy, user.allProxy, user.noProxy);
                break;
        }
        ProxyChoice::AutomaticProxies automatic;
        if (configuration.hasAutomaticConfiguration()) {
            auto resolver = std::make_shared<platform::AutomaticProxyResolver>(configuration.autoDetect(),
                                                                               configuration.autoConfigUrl());
            automatic = [resolver](const std::string& url) { return resolver->proxiesFor(url); };
        }
        auto choice = std::make_shared<ProxyChoice>(
            std::move(configuration),
            probeAt(m_setup.settings.probeUrl, m_setup.settings.requestLimits, m_closing.get_token()),
            std::move(automatic));
        choice->probeManualProxies();
        return choice;
    } catch (...) {
        // No usable proxy: direct connections.
        return std::make_shared<ProxyChoice>();
    }
}

void CUpdateProgressDlg::reportWorkflowError(const std::u16string& message) {
    // After a confirmed stop the user-interface thread is waiting for this
    // thread: end quietly instead of opening a notice nobody asked for.
    if (m_closing.stop_requested()) return;
    showError(message);
    if (m_closing.stop_requested()) return;
    m_window.postMessage(WM_CLOSE_DOWNLOADER, 0);
}

void CUpdateProgressDlg::runWorkflow() {
    DownloadJob saved;
    DownloadJob fresh;
    initHttpLibrary();
    const std::shared_ptr<ProxyChoice> proxies = chooseProxy();

    try {
        const DistributionInfo info =
            fetchDistributionInfo(m_product, m_partnerId,
                                  proxies->proxyFor(distributionEndpoint(m_product, m_setup.settings)),
                                  m_setup.settings, m_closing.get_token());

        fresh.setFileUrl(info.fileUrl);
        fresh.setFileSize(info.fileSize);
        fresh.setBlockSize(info.blockSize);
        fresh.setFileSha1(info.fileSha1);
        fresh.prepareWorkers();
        fresh.setServers(info.servers);
        fresh.setBlockHashes(info.blockHashes);

        // The temporary folder, or an elevated run's own folder inside it.
        const std::u16string folder = platform::downloadFolder();
        const std::u16string sha1 = utf8ToUtf16(info.fileSha1);
        const std::u16string statePath = folder + sha1 + u".txt";
        const std::u16string destinationPath = folder + m_product.slug() + u"_" + sha1 + u".exe";
        fresh.setDestinationPath(destinationPath);

        // A reply whose digests do not describe the file block for block is
        // refused before any file is made for it.
        if (!fresh.isValid() || !fresh.hasExactBlockPlan()) throw std::runtime_error("Undefined error!");

        post(WM_SET_STATUS_TEXT,
             std::make_unique<std::u16string>(formatWide(text(kTextVersion), info.version)));
        checkDiskSpace(folder, destinationPath, info.fileSize);

        if (saved.loadState(statePath)) {
            if (!saved.verifyExistingFile()) saved.resetWorkers();
            if (!fresh.sameDownload(saved)) saved = fresh;
        } else {
            saved = fresh;
        }
        saved.saveState(statePath);
        m_stateFilePath = statePath;

        // Each download address is decided here, probes included, so that
        // the download thread finds its answers ready; the choice goes with
        // the Downloader for any address it asks besides.
        for (const std::string& url : downloadAddresses(saved)) proxies->proxyFor(url);
        m_downloader.reset();
        m_downloader.setProxySettings([proxies](const std::string& url) { return proxies->proxyFor(url); });
        m_downloader.setJob(saved);
        m_downloader.setStateFilePath(statePath);
        // Until the download ends, fails or is stopped.
        const platform::SystemAwake awake;
        m_downloader.beginDownload();

        if (m_closing.stop_requested()) {
            m_downloader.stop();
            return;
        }
        const std::u16string progressWord = text(kTextProgress);
        for (;;) {
            std::this_thread::sleep_for(kWatchInterval);
            const DownloadJob& job = m_downloader.job();
            if (job.isComplete()) {
                postProgress(100, u"");
                return;
            }
            if (!m_downloader.isDownloading()) {
                // The job may have completed between the two looks; the
                // thread has ended now, so this answer is final.
                if (job.isComplete()) {
                    postProgress(100, u"");
                } else {
                    // A proxy that refused the transfers is the likely cause,
                    // and one the user can do something about.
                    reportWorkflowError(text(m_downloader.proxyRefused() ? kTextProxyRefused : kTextInternalError));
                }
                return;
            }
            const int32_t percent =
                static_cast<int32_t>(m_downloader.downloadedBytes() * 100.0 / job.fileSize());
            postProgress(percent, progressWord + u": " + utf8ToUtf16(std::to_string(percent)) + u"%");
            if (m_closing.stop_requested()) {
                m_downloader.stop();
                return;
            }
        }
    } catch (const ErrorClass& error) {
        if (error.kind == ErrorClass::kDownloadError) {
            reportWorkflowError(withCode("Download Error (system code: %i). ", error.code));
        } else if (error.kind == ErrorClass::kServerError) {
            reportWorkflowError(withCode("Server Error (system code: %i). ", error.code));
        } else {
            reportWorkflowError(u"Internal Error.");
        }
    } catch (const ProxyRefused&) {
        reportWorkflowError(text(kTextProxyRefused));
    } catch (const DiskSpaceShortage& shortage) {
        reportWorkflowError(shortage.message);
    } catch (const SignInRequired&) {
        // The network, not the server, answered: signing in to it helps, and
        // nothing of an earlier run has been touched.
        reportWorkflowError(text(kTextSignInRequired));
    } catch (...) {
        reportWorkflowError(u"Internal Error.");
    }
}

}  // namespace veltrano
