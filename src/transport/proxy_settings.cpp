#include "transport/proxy_settings.h"

#include "transport/proxy_scheme_memory.h"

namespace veltrano {

namespace {

bool isSocks(const std::string& scheme) { return scheme.starts_with("socks"); }

}  // namespace

std::string proxyText(const ProxySettings& proxy) {
    if (proxy.host.empty()) return {};
    // Host and port are both texts and inserted as they stand.
    std::string text = proxy.host + ":" + proxy.port;
    return proxy.scheme.empty() ? text : proxy.scheme + "://" + text;
}

void applyProxySettings(CURL* handle, const ProxySettings& proxy) {
    // An empty text means no proxy at all: libcurl would otherwise take one
    // from the environment, which is where the POSIX build reads the user's
    // configuration from, even for an address that goes direct.
    const std::string text = proxyText(proxy);
    curl_easy_setopt(handle, CURLOPT_PROXY, text.c_str());
    if (text.empty()) return;

    if (proxy.logonCredentials && !isSocks(proxy.scheme)) {
        // Empty texts are SSPI's "the user who is logged on". Only the schemes
        // that carry a logon: Basic or Digest would send the empty name.
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, "");
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, "");
        curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
        return;
    }
    // A SOCKS proxy is offered credentials only when there are some: an empty
    // pair would make it try the user-name method with nothing.
    if (isSocks(proxy.scheme) && proxy.userName.empty() && proxy.password.empty()) return;
    curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy.userName.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    // Whatever the proxy asks for (Basic, Digest, NTLM, Negotiate), libcurl
    // answers with the strongest both sides know. Once the proxy has asked in
    // this run, its scheme alone: libcurl then offers the credentials at once.
    if (!proxy.userName.empty() || !proxy.password.empty()) {
        const unsigned long known = proxySchemeOfRun(proxy);
        curl_easy_setopt(handle, CURLOPT_PROXYAUTH, known ? known : static_cast<unsigned long>(CURLAUTH_ANY));
    }
}

bool endedAtProxyRefusal(CURL* handle) {
    constexpr long kProxyAuthenticationRequired = 407;
    long code = 0;
    if (curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK &&
        code == kProxyAuthenticationRequired)
        return true;
    code = 0;
    return curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
           code == kProxyAuthenticationRequired;
}

}  // namespace veltrano
