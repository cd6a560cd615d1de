// The current user's Internet settings (the IE/WinINet configuration) and
// WinHTTP's resolver for their automatic configuration.
#include <windows.h>
// After <windows.h>, which it needs.
#include <winhttp.h>

#include <boost/locale/encoding_utf.hpp>
#include <memory>

#include "platform/user_proxy_configuration.h"

namespace veltrano::platform {

namespace {

// How long the resolver may take to fetch a PAC file, per step (resolving,
// connecting, sending, receiving), in milliseconds.
constexpr int kFetchStepMs = 5000;

std::string toUtf8(const wchar_t* text) {
    if (!text) return {};
    namespace conv = boost::locale::conv;
    return conv::utf_to_utf<char>(std::wstring(text), conv::skip);
}

std::wstring toWide(const std::string& text) {
    namespace conv = boost::locale::conv;
    return conv::utf_to_utf<wchar_t>(text, conv::skip);
}

// Strings WinHTTP hands out are the caller's to free with GlobalFree.
struct GlobalFreeDeleter {
    void operator()(wchar_t* text) const {
        if (text) GlobalFree(text);
    }
};
using WinHttpString = std::unique_ptr<wchar_t, GlobalFreeDeleter>;

}  // namespace

UserProxyConfiguration userProxyConfiguration() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
    const WinHttpString proxy(config.lpszProxy);
    const WinHttpString autoConfigUrl(config.lpszAutoConfigUrl);
    const WinHttpString bypass(config.lpszProxyBypass);
    UserProxyConfiguration configuration;
    configuration.source = UserProxyConfiguration::Source::InternetSettings;
    configuration.autoDetect = config.fAutoDetect != FALSE;
    configuration.autoConfigUrl = toUtf8(autoConfigUrl.get());
    configuration.manualProxy = toUtf8(proxy.get());
    configuration.bypassList = toUtf8(bypass.get());
    return configuration;
}

AutomaticProxyResolver::AutomaticProxyResolver(bool autoDetect, std::string autoConfigUrl)
    : autoDetect_(autoDetect), autoConfigUrl_(std::move(autoConfigUrl)) {}

AutomaticProxyResolver::~AutomaticProxyResolver() {
    if (session_) WinHttpCloseHandle(reinterpret_cast<HINTERNET>(session_));
}

std::optional<std::string> AutomaticProxyResolver::proxiesFor(const std::string& url) {
    if (!autoDetect_ && autoConfigUrl_.empty()) return std::nullopt;
    if (!session_) {
        // The session fetches the PAC file itself, directly.
        const HINTERNET session = WinHttpOpen(L"Veltrano Downloader", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (!session) return std::nullopt;
        WinHttpSetTimeouts(session, kFetchStepMs, kFetchStepMs, kFetchStepMs, kFetchStepMs);
        session_ = reinterpret_cast<intptr_t>(session);
    }
    const std::wstring address = toWide(url);
    const std::wstring configUrl = toWide(autoConfigUrl_);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (autoDetect_) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!configUrl.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = configUrl.c_str();
    }
    WINHTTP_PROXY_INFO info{};
    const HINTERNET session = reinterpret_cast<HINTERNET>(session_);
    BOOL found = WinHttpGetProxyForUrl(session, address.c_str(), &options, &info);
    if (!found && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        // A PAC file behind the user's own sign-in: the logon, as a browser
        // offers it.
        options.fAutoLogonIfChallenged = TRUE;
        found = WinHttpGetProxyForUrl(session, address.c_str(), &options, &info);
    }
    if (!found) {
        // No configuration on this network: not looked for again this run,
        // and the address given, if any, asked alone.
        if (GetLastError() != ERROR_WINHTTP_AUTODETECTION_FAILED || !autoDetect_) return std::nullopt;
        autoDetect_ = false;
        return proxiesFor(url);
    }
    const WinHttpString proxies(info.lpszProxy);
    const WinHttpString bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
    return toUtf8(proxies.get());
}

}  // namespace veltrano::platform
