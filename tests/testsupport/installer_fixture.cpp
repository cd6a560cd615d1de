/*
 * Builds what the installer tests need around a run: a shell script as the product, the server
 * reply that describes it, the names of the files a run keeps and the options to start the
 * installer with. The SHA-1 of the content ties these together: the reply announces it, the file
 * names contain it, and the script records the hash of the file it was started from. A test can so
 * compare the bytes it served with the bytes that were run.
 */
#include "testsupport/installer_fixture.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "support/sha1.h"
#include "testsupport/temp_dir.h"

namespace veltrano::test {

std::string standInInstaller(const std::filesystem::path& recordFile, size_t size) {
    const std::string record = recordFile.string();
    // The record is written under a ".part" name and then renamed, because waitForLaunch() reads
    // as soon as the final name exists and could otherwise see half of it. "exit 0" ends the
    // script before the padding. The path stands in single quotes, so it must not contain one.
    std::string script =
        "#!/bin/sh\n"
        "{ printf 'sha1 %s\\n' \"$(sha1sum \"$0\" | cut -d' ' -f1)\"\n"
        "  for a in \"$@\"; do printf 'arg <%s>\\n' \"$a\"; done\n"
        "} > '" + record + ".part' && mv '" + record + ".part' '" + record + "'\n"
        "exit 0\n";
    // Distinct padding lines, so that every block has its own digest.
    for (unsigned line = 0; script.size() < size; ++line) {
        std::string padding = "# padding line " + std::to_string(line) + " " + std::string(40 + line % 23, 'a' + line % 26);
        script += padding + "\n";
    }
    // The loop ends at or past size, so this cuts to the exact length. A size below the length of
    // the commands would cut into them.
    script.resize(size, '#');
    if (size > 0) script.back() = '\n';
    return script;
}

std::optional<LaunchRecord> waitForLaunch(const std::filesystem::path& recordFile, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(recordFile)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    LaunchRecord launch;
    std::istringstream in(readFile(recordFile));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("sha1 ", 0) == 0) launch.sha1 = line.substr(5);
        // "arg <" takes five characters and ">" one: "arg <--x>" has 9, so 9 - 6 = 3 characters
        // give "--x". An empty argument is recorded as "arg <>" and kept as an empty string.
        if (line.rfind("arg <", 0) == 0 && line.size() >= 6) launch.arguments.push_back(line.substr(5, line.size() - 6));
    }
    return launch;
}

std::string sha1Text(const std::string& bytes) {
    // The length is passed as int32_t, so the bytes must number less than 2 GiB.
    return sha1Hex(bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::string distributionReply(const std::string& content, int32_t blockSize, const std::vector<std::string>& servers,
                              const std::string& fileUrl, const std::string& version) {
    std::string parts;
    // The last block may be shorter: 10 bytes in blocks of 4 give the hashes of bytes 0-3, 4-7 and
    // 8-9. Empty content gives an empty list. blockSize must be positive, as 0 would never move
    // the offset.
    for (size_t offset = 0; offset < content.size(); offset += static_cast<size_t>(blockSize)) {
        parts += (parts.empty() ? "\"" : ",\"") + sha1Text(content.substr(offset, static_cast<size_t>(blockSize))) + "\"";
    }
    std::string serverList;
    for (const std::string& server : servers) serverList += (serverList.empty() ? "\"" : ",\"") + server + "\"";
    // The texts go in without JSON escaping, so they must hold no quotes or backslashes.
    return "{\"version\":\"" + version + "\",\"fileurl\":\"" + fileUrl + "\",\"filename\":\"setup.exe\"," +
           "\"filesize\":" + std::to_string(content.size()) + ",\"sha1-block-size\":" + std::to_string(blockSize) +
           ",\"sha1\":\"" + sha1Text(content) + "\",\"servers\":[" + serverList + "],\"sha1-parts\":[" + parts + "]}";
}

void writeTaggedCopy(const std::filesystem::path& path, const std::string& body, const std::string& entries) {
    writeFile(path, body + "PayloadInfo:" + entries);
}

std::filesystem::path destinationFile(const std::filesystem::path& folder, const std::string& slug,
                                      const std::string& content) {
    return folder / (slug + "_" + sha1Text(content) + ".exe");
}

std::filesystem::path stateFile(const std::filesystem::path& folder, const std::string& content) {
    return folder / (sha1Text(content) + ".txt");
}

ChildOptions consoleInstallerOptions(const std::filesystem::path& tempFolder, const std::string& host,
                                     const std::string& probeUrl) {
    ChildOptions o;
    o.arguments = {"--console"};
    o.environment = {
        {"TMPDIR", tempFolder.string()},
        {"VELTRANO_DEV_CATALOGUE_HOST", host},
        {"VELTRANO_DEV_BROWSER_HOST", host},
        {"VELTRANO_DEV_PROBE_URL", probeUrl},
        {"VELTRANO_DEV_REPLY_KEYS", std::nullopt},
        {"VELTRANO_DEV_SERVER_SCHEME", std::nullopt},
        {"VELTRANO_DEV_CA_FILE", std::nullopt},
        {"LANG", "C.UTF-8"},
        {"LC_ALL", std::nullopt},
        {"LC_MESSAGES", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"http_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"https_proxy", std::nullopt},
        {"all_proxy", std::nullopt},
        {"no_proxy", std::nullopt},
    };
    return o;
}

}  // namespace veltrano::test
