// Which addresses name a scheme other than http and https, read as libcurl
// reads them for a transfer.
#include "transport/connection_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrano {
namespace {

TEST(ConnectionPolicy, AddressesNamingOtherSchemes) {
    struct Case {
        std::string url;
        bool other;
    };
    const Case cases[] = {
        {"http://dl.example.com/vs/setup.exe", false},
        {"https://dl.example.com:8443/vs/setup.exe", false},
        {"HTTPS://DL.EXAMPLE.COM/x", false},
        {"dl.example.com/vs/setup.exe", false},  // no scheme: libcurl takes http
        {"127.0.0.1:8080/x", false},
        {"file:///etc/passwd", true},
        {"file:/etc/passwd", true},
        {"FILE://c:/windows/x", true},  // read by libcurl on Windows only
        {"file://remote-host/share", true},
        {"javascript:alert(1)", true},
        {"ftp://dl.example.com/x", true},
        {"ftp.example.com/x", true},  // no scheme: libcurl takes ftp for such a host
        {"ftps://dl.example.com/x", true},
        {"scp://dl.example.com/x", true},
        {"smb://dl.example.com/share/x", true},
        {"ldap://dl.example.com/x", true},
        {"gopher://dl.example.com/x", true},
        {"dict://dl.example.com/x", true},
        {"telnet://dl.example.com/x", true},
        {"", false},               // not an address: a request for it fails
        {"http://[::1/x", false},  // likewise, though it says http
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(namesOtherProtocol(c.url), c.other);
    }
}

}  // namespace
}  // namespace veltrano
