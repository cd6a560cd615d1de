#include "transport/run_trust.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#ifdef VELTRANO_TRUST_OPENSSL
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string_view>
#endif

namespace veltrano {

namespace {

// One trust source of the run: its session cache and, with OpenSSL, its store.
class RunTrust {
public:
    RunTrust(std::string authoritiesFile, bool sessionsOnly)
        : authoritiesFile_(std::move(authoritiesFile)), sessionsOnly_(sessionsOnly) {
        share_ = curl_share_init();
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &RunTrust::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &RunTrust::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(this));
        if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    ~RunTrust() {
        // Refused while a handle still uses it; the process is ending anyway.
        if (share_) curl_share_cleanup(share_);
#ifdef VELTRANO_TRUST_OPENSSL
        X509_STORE_free(store_);
#endif
    }
    RunTrust(const RunTrust&) = delete;
    RunTrust& operator=(const RunTrust&) = delete;

    void apply(CURL* handle) {
        if (share_) curl_easy_setopt(handle, CURLOPT_SHARE, share_);
#ifdef VELTRANO_TRUST_OPENSSL
        if (sessionsOnly_ || !libcurlSpeaksOurOpenSsl()) return;
        // What this libcurl would load itself, read before it is told to load nothing.
        std::call_once(sourcesRead_, [&] {
            if (!authoritiesFile_.empty()) {
                caFile_ = authoritiesFile_;
                return;
            }
            char* text = nullptr;
            if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &text) == CURLE_OK && text) caFile_ = text;
            text = nullptr;
            if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &text) == CURLE_OK && text) caPath_ = text;
        });
        // A libcurl that names no authorities of its own finds them its own
        // way: left to it.
        if (caFile_.empty() && caPath_.empty()) return;
        if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &RunTrust::onSslContext) != CURLE_OK) return;
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
        // The store comes from the callback alone: libcurl loads nothing and
        // keeps no store of its own that could take its place.
        curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<RunTrust*>(self)->mutexes_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<RunTrust*>(self)->mutexes_[index(data)].unlock();
    }
    static size_t index(curl_lock_data data) {
        const auto i = static_cast<size_t>(data);
        return i < kLocks ? i : 0;
    }

#ifdef VELTRANO_TRUST_OPENSSL
    // The callback hands libcurl's SSL_CTX our store: only sound when libcurl
    // uses the OpenSSL this program is linked with.
    static bool libcurlSpeaksOurOpenSsl() {
        static const bool same = [] {
            const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
            if (!info || !info->ssl_version) return false;
            const std::string_view backend(info->ssl_version);
            const std::string ours = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
            // A libcurl with several backends names the one it uses first.
            return backend.starts_with(ours);
        }();
        return same;
    }

    static CURLcode onSslContext(CURL*, void* sslContext, void* self) {
        X509_STORE* store = static_cast<RunTrust*>(self)->store();
        if (!store) return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store);
        return CURLE_OK;
    }

    X509_STORE* store() {
        std::call_once(storeBuilt_, [&] {
            X509_STORE* store = X509_STORE_new();
            if (!store) return;
            bool loaded = false;
            if (!caFile_.empty()) loaded = X509_STORE_load_file(store, caFile_.c_str()) == 1;
            // A folder of hashed names is looked up when a chain needs it.
            if (!caPath_.empty()) loaded = X509_STORE_load_path(store, caPath_.c_str()) == 1 || loaded;
            if (!loaded) {
                X509_STORE_free(store);
                return;
            }
            // As libcurl sets its own store: the trusted issuers first, and an
            // intermediate that is trusted ends the chain.
            X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
            store_ = store;
        });
        return store_;
    }

    std::once_flag sourcesRead_;
    std::once_flag storeBuilt_;
    std::string caFile_;
    std::string caPath_;
    X509_STORE* store_ = nullptr;
#endif

    static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
    std::string authoritiesFile_;
    const bool sessionsOnly_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> mutexes_;
};

std::mutex trustsMutex;

// The trust of each source in use, and those forgotten, which handles made
// before may still point at. Never freed: handles and OpenSSL itself may
// outlive any destructor at exit.
struct Trusts {
    // Keyed by the source and whether only its sessions are shared: the
    // authorities on each handle and a file of the same name are two trusts.
    std::map<std::pair<std::string, bool>, std::shared_ptr<RunTrust>> current;
    std::vector<std::shared_ptr<RunTrust>> forgotten;
};
Trusts& trusts() {
    static Trusts* const all = new Trusts;
    return *all;
}

void applyTrust(CURL* handle, const std::string& source, bool sessionsOnly) {
    std::shared_ptr<RunTrust> trust;
    {
        std::lock_guard lock(trustsMutex);
        std::shared_ptr<RunTrust>& entry = trusts().current[{source, sessionsOnly}];
        if (!entry) entry = std::make_shared<RunTrust>(source, sessionsOnly);
        trust = entry;
    }
    trust->apply(handle);
}

}  // namespace

void shareTrustOfRun(CURL* handle, const std::string& authoritiesFile) {
    applyTrust(handle, authoritiesFile, false);
}

void shareSessionsOfRun(CURL* handle, const std::string& authorities) {
    applyTrust(handle, authorities, true);
}

void forgetTrustOfRun() {
    std::lock_guard lock(trustsMutex);
    for (auto& [source, trust] : trusts().current) trusts().forgotten.push_back(std::move(trust));
    trusts().current.clear();
}

}  // namespace veltrano
