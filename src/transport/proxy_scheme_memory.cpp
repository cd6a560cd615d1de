#include "transport/proxy_scheme_memory.h"

#include <map>
#include <mutex>
#include <string>

namespace veltrano {

namespace {

std::mutex schemesMutex;
// By proxy address and user name: another user, another sign-in.
std::map<std::string, unsigned long> schemes;

bool offersCredentials(const ProxySettings& proxy) {
    return !proxy.host.empty() && !proxy.logonCredentials && !proxy.scheme.starts_with("socks") &&
           !(proxy.userName.empty() && proxy.password.empty());
}

std::string keyOf(const ProxySettings& proxy) { return proxyText(proxy) + '\n' + proxy.userName; }

// The scheme libcurl itself would pick from `offered`, strongest first.
unsigned long strongest(unsigned long offered) {
    for (const unsigned long scheme : {CURLAUTH_NEGOTIATE, CURLAUTH_DIGEST, CURLAUTH_NTLM, CURLAUTH_BASIC})
        if (offered & scheme) return scheme;
    return 0;
}

}  // namespace

void learnProxyScheme(CURL* handle, const ProxySettings& proxy) {
    if (!offersCredentials(proxy)) return;
    long offered = 0;
    if (curl_easy_getinfo(handle, CURLINFO_PROXYAUTH_AVAIL, &offered) != CURLE_OK) return;
    const unsigned long scheme = strongest(static_cast<unsigned long>(offered));
    // No 407 in this transfer: what was learned still holds.
    if (scheme == 0) return;
    {
        std::lock_guard lock(schemesMutex);
        schemes[keyOf(proxy)] = scheme;
    }
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, scheme);
}

unsigned long proxySchemeOfRun(const ProxySettings& proxy) {
    if (!offersCredentials(proxy)) return 0;
    std::lock_guard lock(schemesMutex);
    const auto known = schemes.find(keyOf(proxy));
    return known == schemes.end() ? 0 : known->second;
}

void forgetProxySchemes() {
    std::lock_guard lock(schemesMutex);
    schemes.clear();
}

}  // namespace veltrano
