/*
 * Runs a real squid process for one test and reads back what it logged. The constructor writes the
 * password file the chosen scheme needs, gives the folder to the account squid will run as, then
 * fills the configuration template and launches squid from inside the start callback. After that
 * the only channel back from squid is access.log in the same folder, which requests() parses
 * afresh on each call and waitForRequests() polls. The folder therefore links all the steps, and
 * the files squid's helpers read must exist before its ownership changes.
 */
#include "testsupport/servers/squid_proxy.h"

#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "testsupport/servers/loopback_port.h"

namespace veltrano::test {

namespace {

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kHelpers = "/usr/lib/squid/";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty match is found at every position and
// the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string percentEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // Taken as unsigned so that bytes above 0x7F give c >> 4 between 8 and 15 instead of a
    // negative index into kHex.
    for (const unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            // High half first: '@' is 0x40 and becomes "%40", '/' is 0x2F and becomes "%2F".
            encoded += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return encoded;
}

// The password file basic_ncsa_auth reads, made with openssl's Apache MD5.
void writeHtpasswd(const std::filesystem::path& file) {
    const ProgramResult hash =
        runProgram("/usr/bin/openssl", {.arguments = {"passwd", "-apr1", SquidProxy::kPassword}},
                   std::chrono::seconds(30));
    if (hash.exitCode != 0) throw std::runtime_error("openssl passwd failed: " + hash.err);
    // No newline is added because openssl's output already ends with one.
    writeFile(file, std::string(SquidProxy::kUser) + ":" + hash.out);
}

std::string authenticationLines(SquidProxy::Authentication authentication, const std::filesystem::path& dir) {
    using Authentication = SquidProxy::Authentication;
    std::string lines;
    switch (authentication) {
        case Authentication::None:
            // Returns early because the closing lines below demand a login, which needs an
            // auth_param scheme to be configured.
            return "http_access allow all\n";
        case Authentication::Basic:
            writeHtpasswd(dir / "htpasswd");
            lines = "auth_param basic program " + std::string(kHelpers) + "basic_ncsa_auth " +
                    (dir / "htpasswd").string() + "\nauth_param basic realm veltrano-test\n";
            break;
        case Authentication::Digest:
            // digest_file_auth takes plain "user:password" lines.
            writeFile(dir / "digest-passwords",
                      std::string(SquidProxy::kUser) + ":" + SquidProxy::kPassword + "\n");
            lines = "auth_param digest program " + std::string(kHelpers) + "digest_file_auth " +
                    (dir / "digest-passwords").string() + "\nauth_param digest realm veltrano-test\n";
            break;
        case Authentication::Ntlm:
            lines = "auth_param ntlm program " + std::string(kHelpers) + "ntlm_fake_auth\n";
            break;
    }
    // squid applies the first http_access line that matches, so the allow has to precede "deny
    // all". REQUIRED accepts any user name the helper has verified.
    return lines + "acl signedIn proxy_auth REQUIRED\nhttp_access allow signedIn\nhttp_access deny all\n";
}

// Started by root, squid runs as its own account, which must own its folder.
std::string userLine(const std::filesystem::path& dir) {
    if (geteuid() != 0) return "";
    const passwd* account = getpwnam("proxy");
    if (!account) account = getpwnam("nobody");
    if (!account) return "";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (chown(entry.path().c_str(), account->pw_uid, account->pw_gid) != 0)
            throw std::system_error(errno, std::generic_category(), "chown " + entry.path().string());
    // The recursive iterator yields only what is inside the folder, so the folder itself needs its
    // own chown.
    if (chown(dir.c_str(), account->pw_uid, account->pw_gid) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + dir.string());
    return std::string("cache_effective_user ") + account->pw_name;
}

}  // namespace

bool SquidProxy::available() { return std::filesystem::exists(kSquid); }

SquidProxy::SquidProxy(Authentication authentication) {
    const std::filesystem::path dir = folder_.path();
    const std::string authenticationText = authenticationLines(authentication, dir);
    // Must follow authenticationLines: the chown covers only files that exist by now, and the
    // password file is one of them.
    const std::string user = userLine(dir);
    const std::string configurationTemplate =
        readFile(VELTRANO_SOURCE_DIR "/tests/testsupport/servers/squid.conf.in");
    if (configurationTemplate.empty()) throw std::runtime_error("no squid.conf.in");
    squid_ = startOnLoopbackPort(
        port_,
        [&](int port, int) {
            // Each call works on a fresh copy, since replaceAll uses up the placeholders and
            // another port needs them again.
            std::string text = configurationTemplate;
            replaceAll(text, "@PORT@", std::to_string(port));
            replaceAll(text, "@DIR@", dir.string());
            replaceAll(text, "@AUTHENTICATION@", authenticationText);
            replaceAll(text, "@USER_LINE@", user);
            writeFile(dir / "squid.conf", text);
            // -N keeps squid in the foreground as a single process, so the kill in the destructor
            // reaches squid itself.
            return std::make_unique<RunningProgram>(
                kSquid, ProgramOptions{.arguments = {"-N", "-f", (dir / "squid.conf").string()}});
        },
        [&](const RunningProgram& squid, int) {
            return "squid did not start: " + squid.err() + readFile(dir / "cache.log");
        });
}

SquidProxy::~SquidProxy() {
    // squid's own shutdown takes two seconds whatever it is told; it keeps
    // nothing that needs one (its log is written line by line).
    squid_->kill();
}

// Either argument alone brings in the whole credentials part: user "bob" without a password gives
// "bob:@". kPassword comes out as "s3cret%40pr0xy%2F%25", so its '@' and '/' cannot be taken for
// the URL's own separators.
std::string SquidProxy::url(const std::string& user, const std::string& password) const {
    std::string credentials;
    if (!user.empty() || !password.empty())
        credentials = percentEncoded(user) + ":" + percentEncoded(password) + "@";
    return "http://" + credentials + host() + ":" + port();
}

std::vector<SquidRequest> SquidProxy::requests() const {
    std::vector<SquidRequest> requests;
    std::istringstream log(readFile(folder_.path() / "access.log"));
    std::string line;
    while (std::getline(log, line)) {
        // A stream per line confines a failed read to that line: one with fewer than five fields
        // is skipped and the next is parsed normally.
        std::istringstream fields(line);
        SquidRequest request;
        // Connections that ended before a request (a readiness check) are
        // logged as "error:..." addresses.
        if (fields >> request.method >> request.url >> request.status >> request.user >> request.range &&
            !request.url.starts_with("error:"))
            requests.push_back(std::move(request));
    }
    return requests;
}

bool SquidProxy::waitForRequests(const std::function<bool(const std::vector<SquidRequest>&)>& condition,
                                 std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so the condition is checked at least once even with a zero
        // time-out, and once more after the last sleep.
        if (condition(requests())) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace veltrano::test
