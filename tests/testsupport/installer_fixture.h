#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/program_runner.h"

namespace veltrano::test {

// A stand-in product installer: a shell script that writes what it was
// started with to `recordFile` (its own SHA-1 and one line per argument),
// padded with comment lines to `size` bytes so that it spans several blocks.
std::string standInInstaller(const std::filesystem::path& recordFile, size_t size);

// What a stand-in recorded.
struct LaunchRecord {
    std::string sha1;                    // of the file that was started
    std::vector<std::string> arguments;  // argv[1..]
};
// Waits until the stand-in has written its record; nothing on time-out.
std::optional<LaunchRecord> waitForLaunch(const std::filesystem::path& recordFile,
                                          std::chrono::milliseconds timeout);

// The distribution server's JSON reply describing `content`.
std::string distributionReply(const std::string& content, int32_t blockSize, const std::vector<std::string>& servers,
                              const std::string& fileUrl = "/files/setup.exe", const std::string& version = "1.2");
std::string sha1Text(const std::string& bytes);

// Writes `body` followed by the tag "PayloadInfo:" + entries to `path`, as a
// publisher tags a copy (entries like "partnerId=p1;programId=vs;vid=7;").
void writeTaggedCopy(const std::filesystem::path& path, const std::string& body, const std::string& entries);

// The two local files a run for `content` of product slug keeps in `folder`.
std::filesystem::path destinationFile(const std::filesystem::path& folder, const std::string& slug,
                                      const std::string& content);
std::filesystem::path stateFile(const std::filesystem::path& folder, const std::string& content);

// How the e2e tests run the development installer on the console: its hosts
// and probe point at loopback servers, its temporary folder is the test's
// own, it trusts no reply keys, and nothing of the caller's locale, display
// or proxy leaks in.
ChildOptions consoleInstallerOptions(const std::filesystem::path& tempFolder, const std::string& host,
                                     const std::string& probeUrl);

}  // namespace veltrano::test
