#pragma once

// The current user's Internet settings (the IE/WinINet proxy configuration)
// for one test, put back as they were afterwards. Written the way Internet
// Explorer writes them: the named values under "Internet Settings"
// (ProxyEnable, ProxyServer, ProxyOverride, AutoConfigURL) and the binary
// record under "Connections" that WinHTTP reads.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrano::test {

struct InternetSettings {
    std::string proxyServer;    // empty: no manual proxy (ProxyEnable 0)
    std::string proxyOverride;  // the bypass list
    std::string autoConfigUrl;  // empty: none
    // Reaches the registry only as bit 0x8 of the binary record; no named value is written for it.
    bool autoDetect = false;
};

class ScopedInternetSettings {
public:
    explicit ScopedInternetSettings(const InternetSettings& settings) {
        RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &settings_, nullptr);
        RegCreateKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &connections_, nullptr);
        for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"})
            save(settings_, name);
        save(connections_, kRecord);

        const DWORD enable = settings.proxyServer.empty() ? 0 : 1;
        RegSetValueExW(settings_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable),
                       sizeof enable);
        setText(settings_, L"ProxyServer", settings.proxyServer);
        setText(settings_, L"ProxyOverride", settings.proxyOverride);
        if (settings.autoConfigUrl.empty()) {
            RegDeleteValueW(settings_, L"AutoConfigURL");
        } else {
            setText(settings_, L"AutoConfigURL", settings.autoConfigUrl);
        }

        std::string record;
        const auto dword = [&record](uint32_t value) {
            record.append(reinterpret_cast<const char*>(&value), 4);
        };
        const auto text = [&](const std::string& value) {
            dword(static_cast<uint32_t>(value.size()));
            record += value;
        };
        uint32_t flags = 0x1;                               // direct connections allowed
        if (!settings.proxyServer.empty()) flags |= 0x2;    // a manual proxy
        if (!settings.autoConfigUrl.empty()) flags |= 0x4;  // an automatic configuration address
        if (settings.autoDetect) flags |= 0x8;              // automatic detection
        dword(0x46);                                        // the record's version
        dword(1);                                           // change counter
        dword(flags);
        text(settings.proxyServer);
        text(settings.proxyOverride);
        text(settings.autoConfigUrl);
        record.append(32, '\0');
        RegSetValueExW(connections_, kRecord, 0, REG_BINARY, reinterpret_cast<const BYTE*>(record.data()),
                       static_cast<DWORD>(record.size()));
    }
    ~ScopedInternetSettings() {
        for (const auto& [key, name, type, value] : saved_) {
            if (value) {
                RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value->data()),
                               static_cast<DWORD>(value->size()));
            } else {
                RegDeleteValueW(key, name.c_str());
            }
        }
        RegCloseKey(settings_);
        RegCloseKey(connections_);
    }
    ScopedInternetSettings(const ScopedInternetSettings&) = delete;
    ScopedInternetSettings& operator=(const ScopedInternetSettings&) = delete;

private:
    static constexpr const wchar_t* kSettingsKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static constexpr const wchar_t* kConnectionsKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kRecord = L"DefaultConnectionSettings";

    struct Saved {
        // Borrowed from settings_ or connections_, not owned.
        HKEY key;
        std::wstring name;
        DWORD type;
        // Raw bytes of any registry type; nullopt means the value did not exist, so restoring
        // deletes it. A present but empty value stays distinct.
        std::optional<std::string> value;
    };

    void save(HKEY key, const wchar_t* name) {
        DWORD type = 0, size = 0;
        std::optional<std::string> value;
        // Called without a buffer, the query yields just the type and size; the second call fills
        // the bytes.
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            value.emplace(size, '\0');
            RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value->data()), &size);
        }
        saved_.push_back({key, name, type, std::move(value)});
    }

    static void setText(HKEY key, const wchar_t* name, const std::string& value) {
        // Widens byte by byte, so the text must be ASCII.
        const std::wstring wide(value.begin(), value.end());
        // REG_SZ sizes are in bytes and include the terminator: "p:80" takes (4 + 1) * 2 = 10.
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                       static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    }

    HKEY settings_ = nullptr;
    HKEY connections_ = nullptr;
    std::vector<Saved> saved_;
};

}  // namespace veltrano::test
