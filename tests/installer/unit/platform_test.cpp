#include "platform/platform.h"
#include "platform/user_proxy_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/text.h"
#include "testsupport/fixtures/other_user.h"
#include "testsupport/fixtures/planted_names.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"

namespace veltrano::platform {
namespace {

using namespace std::chrono_literals;

// Sets or unsets environment variables for one test and puts them back after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The check before launch hashes on as many threads as the process may run
// on: under an affinity mask that is the mask's count, not the machine's.
TEST(UsableProcessorCount, IsTheAffinityMasksCount) {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(usableProcessorCount(), CPU_COUNT(&original));
    int first = 0;
    while (!CPU_ISSET(first, &original)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int32_t underMask = usableProcessorCount();
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(underMask, 1);
}

TEST(UserUiLanguage, FromLocaleEnvironment) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        uint16_t expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "ru_RU.UTF-8", 0x0419},
        {nullptr, nullptr, "ru_MD.UTF-8", 0x0819},
        {nullptr, nullptr, "uk_UA.UTF-8", 0x0422},
        {nullptr, nullptr, "en_US.UTF-8", 0x0409},
        {nullptr, nullptr, "en_GB.UTF-8", 0x0809},
        {nullptr, nullptr, "de_DE.UTF-8@euro", 0x0407},
        {nullptr, nullptr, "ru_RU", 0x0419},
        {nullptr, nullptr, "ru", 0x0409},  // unknown pairs are English (US)
        {nullptr, nullptr, "ru_UA.UTF-8", 0x0409},
        {nullptr, nullptr, "C", 0x0409},
        {nullptr, nullptr, "C.UTF-8", 0x0409},
        {nullptr, nullptr, "POSIX", 0x0409},
        {nullptr, nullptr, "xx_YY.UTF-8", 0x0409},
        {nullptr, nullptr, "", 0x0409},
        {nullptr, nullptr, nullptr, 0x0409},
        {"ru_RU.UTF-8", "en_US.UTF-8", "de_DE.UTF-8", 0x0419},  // LC_ALL first
        {"", "ru_RU.UTF-8", "en_US.UTF-8", 0x0419},             // then LC_MESSAGES; empty is unset
        {"", "", "uk_UA.UTF-8", 0x0422},                        // then LANG
        {"C", nullptr, "ru_RU.UTF-8", 0x0409},                  // "C" is a value like any other
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("LC_ALL", c.lcAll);
        env.set("LC_MESSAGES", c.lcMessages);
        env.set("LANG", c.lang);
        EXPECT_EQ(userUiLanguage(), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The variables as they stand; what they mean is read above this layer
// (ProxyConfiguration::fromEnvironment).
TEST(UserProxyConfiguration, ReadsTheProxyVariablesLowerCaseFirst) {
    struct Case {
        const char* lower;
        const char* upper;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, ""},
        {"", "", ""},
        {"http://user:secret@proxy.local:8080/", nullptr, "http://user:secret@proxy.local:8080/"},
        {nullptr, "http://upper.local:3128", "http://upper.local:3128"},
        {"", "http://upper.local:3128", "http://upper.local:3128"},
        {"http://lower.local:1", "http://upper.local:2", "http://lower.local:1"},
    };
    using Field = std::string UserProxyConfiguration::*;
    const std::pair<std::string, Field> variables[] = {
        {"http_proxy", &UserProxyConfiguration::httpProxy},
        {"https_proxy", &UserProxyConfiguration::httpsProxy},
        {"all_proxy", &UserProxyConfiguration::allProxy},
        {"no_proxy", &UserProxyConfiguration::noProxy},
    };
    for (const auto& [name, field] : variables) {
        for (const auto& c : cases) {
            ScopedEnv env;
            for (const auto& [other, unused] : variables) {
                env.set(other, nullptr);
                env.set(upperCase(other), nullptr);
            }
            env.set(name, c.lower);
            env.set(upperCase(name), c.upper);
            const UserProxyConfiguration configuration = userProxyConfiguration();
            EXPECT_EQ(configuration.source, UserProxyConfiguration::Source::Environment);
            for (const auto& [other, otherField] : variables) {
                EXPECT_EQ(configuration.*otherField, otherField == field ? c.expected : "")
                    << name << " = " << (c.lower ? c.lower : "-") << ", upper case "
                    << (c.upper ? c.upper : "-") << ": " << other;
            }
        }
    }
}

// Nothing evaluates an automatic configuration outside Windows.
TEST(UserProxyConfiguration, NoAutomaticResolverOutsideWindows) {
    AutomaticProxyResolver resolver(true, "http://127.0.0.1:1/proxy.pac");
    EXPECT_EQ(resolver.proxiesFor("http://example.test/"), std::nullopt);
}

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override { env.set("TMPDIR", nullptr); }
    test::TempDir dir;  // made before the environment changes
    ScopedEnv env;
};

TEST_F(TempFolder, HonoursTmpdirAndEndsWithSlash) {
    env.set("TMPDIR", dir.path().c_str());
    EXPECT_EQ(tempFolder(), utf8ToUtf16(dir.path().string() + "/"));
    env.set("TMPDIR", (dir.path().string() + "/").c_str());
    EXPECT_EQ(tempFolder(), utf8ToUtf16(dir.path().string() + "/"));
}

TEST_F(TempFolder, DefaultsToTmp) {
    EXPECT_EQ(tempFolder(), u"/tmp/");
    env.set("TMPDIR", "");
    EXPECT_EQ(tempFolder(), u"/tmp/");
}

TEST_F(TempFolder, MissingOrNotAFolderThrows) {
    env.set("TMPDIR", (dir / "missing").c_str());
    EXPECT_THROW(tempFolder(), std::runtime_error);
    test::writeFile(dir / "file", "x");
    env.set("TMPDIR", (dir / "file").c_str());
    EXPECT_THROW(tempFolder(), std::runtime_error);
}

// The lock file's name in the temporary folder: the product and this user's number.
std::filesystem::path lockFileIn(const std::filesystem::path& folder, const std::string& product) {
    return folder / (product + "." + std::to_string(geteuid()) + ".lock");
}

TEST_F(TempFolder, InstanceLockExcludesASecondHolderUntilReleased) {
    env.set("TMPDIR", dir.path().c_str());
    env.set("XDG_RUNTIME_DIR", nullptr);
    const auto lockFile = lockFileIn(dir.path(), "veltrano_sweeper");
    {
        const InstanceLock first(u"veltrano_sweeper");
        ASSERT_EQ(first.state(), InstanceLock::State::Held);
        EXPECT_TRUE(std::filesystem::exists(lockFile));
        // flock belongs to the open file, so a second open in this process
        // meets it as another process would.
        EXPECT_EQ(InstanceLock(u"veltrano_sweeper").state(), InstanceLock::State::HeldByAnotherRun);
        EXPECT_EQ(InstanceLock(u"veltrano_mapper").state(), InstanceLock::State::Held);
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << "the holder removes its file as it lets go";

    // A file left by a killed run is taken over (and removed in its turn).
    test::writeFile(lockFile, "");
    {
        const InstanceLock next(u"veltrano_sweeper");
        EXPECT_EQ(next.state(), InstanceLock::State::Held);
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile));
}

TEST_F(TempFolder, InstanceLockNeedsTheFolder) {
    env.set("TMPDIR", (dir / "missing").c_str());
    EXPECT_EQ(InstanceLock(u"veltrano_sweeper").state(), InstanceLock::State::Unavailable);
}

// What another user may have put at the lock's name in the shared folder:
// at this user's own name and at the one name all users shared before.
class LockInSharedFolder : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        env.set("TMPDIR", dir.path().c_str());
        test::writeFile(victim, "the user's own file");
    }

    // Plants at both names; false when this process cannot.
    bool plant(test::Planted planted) {
        for (const auto& name : {lockFileIn(dir.path(), "veltrano_sweeper"), dir / "veltrano_sweeper.lock"}) {
            if (!test::plant(planted, name, victim, "")) return false;
            if (planted == test::Planted::Fifo)
                rescues.emplace_back(std::make_unique<test::FifoRescue>(name));
        }
        return true;
    }

    void removePlanted() {
        rescues.clear();
        for (const auto& name : {lockFileIn(dir.path(), "veltrano_sweeper"), dir / "veltrano_sweeper.lock"})
            std::filesystem::remove(name);
    }

    std::filesystem::path victim = dir / "victim";
    std::vector<std::unique_ptr<test::FifoRescue>> rescues;
};

const test::Planted kPlantedAtLock[] = {test::Planted::LinkToVictim, test::Planted::DanglingLink,
                                        test::Planted::Folder, test::Planted::Fifo,
                                        test::Planted::OtherUsersFile};

TEST_F(LockInSharedFolder, WhatIsInTheWayMovesTheLockToThePrivateFolder) {
    test::TempDir runtime;  // the user's own, like /run/user/UID
    env.set("XDG_RUNTIME_DIR", runtime.path().c_str());
    for (const test::Planted planted : kPlantedAtLock) {
        SCOPED_TRACE(test::nameOf(planted));
        if (!plant(planted)) {
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        {
            const InstanceLock first(u"veltrano_sweeper");
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited on a FIFO";
            EXPECT_EQ(first.state(), InstanceLock::State::Held)
                << "a planted name must not switch the lock off";
            EXPECT_TRUE(std::filesystem::exists(runtime / "veltrano_sweeper.lock"));
            EXPECT_EQ(InstanceLock(u"veltrano_sweeper").state(), InstanceLock::State::HeldByAnotherRun);
            // Whatever was in the way goes: a run that now finds the shared
            // name free still sees the first run in the private folder.
            removePlanted();
            EXPECT_EQ(InstanceLock(u"veltrano_sweeper").state(), InstanceLock::State::HeldByAnotherRun);
        }
        EXPECT_FALSE(std::filesystem::exists(runtime / "veltrano_sweeper.lock"));
        EXPECT_EQ(test::readFile(victim), "the user's own file");
        EXPECT_FALSE(std::filesystem::exists(dir / "not-yet"));
    }
}

TEST_F(LockInSharedFolder, WithoutAPrivateFolderTheRunIsToldWhatIsInTheWay) {
    env.set("XDG_RUNTIME_DIR", nullptr);
    for (const test::Planted planted : kPlantedAtLock) {
        SCOPED_TRACE(test::nameOf(planted));
        if (!plant(planted)) {
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const InstanceLock lock(u"veltrano_sweeper");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited on a FIFO";
        EXPECT_EQ(lock.state(), InstanceLock::State::Refused);
        EXPECT_THAT(lock.problem(),
                    ::testing::HasSubstr("The lock file " +
                                         lockFileIn(dir.path(), "veltrano_sweeper").string() + " is a"));
        EXPECT_THAT(lock.problem(), ::testing::HasSubstr("XDG_RUNTIME_DIR"));
        removePlanted();
    }
    // A runtime folder others may write into is no private folder.
    test::TempDir open;
    chmod(open.path().c_str(), 0777);
    env.set("XDG_RUNTIME_DIR", open.path().c_str());
    ASSERT_TRUE(plant(test::Planted::Folder));
    EXPECT_EQ(InstanceLock(u"veltrano_sweeper").state(), InstanceLock::State::Refused);
}

TEST_F(LockInSharedFolder, AnotherUsersRunDoesNotBlockThisUser) {
    if (const std::string why = test::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    env.set("XDG_RUNTIME_DIR", nullptr);
    ASSERT_TRUE(test::shareWithOtherUser(dir.path()));
    // The other user's run holds its lock, under the name its version of the
    // installer gives it: one with its number in it, or the one all users
    // shared before.
    const std::string folder = dir.path().string();
    test::RunningProgram other(
        "/bin/sh", test::otherUserShell(
                       "cd '" + folder + "' && flock -n veltrano_sweeper.lock flock -n veltrano_sweeper." +
                       std::to_string(test::kOtherUser) + ".lock sh -c 'echo held; sleep 60'"));
    ASSERT_EQ(other.readLine(10s), "held") << other.err();

    const InstanceLock mine(u"veltrano_sweeper");
    EXPECT_EQ(mine.state(), InstanceLock::State::Held);
    // This user's own runs still exclude each other.
    EXPECT_EQ(InstanceLock(u"veltrano_sweeper").state(), InstanceLock::State::HeldByAnotherRun);
}

TEST(OwnExecutablePath, NamesThisProgram) {
    const std::filesystem::path own(utf16ToUtf8(ownExecutablePath()));
    EXPECT_TRUE(own.is_absolute());
    EXPECT_EQ(own.filename(), "unit_platform_test");
    EXPECT_TRUE(std::filesystem::is_regular_file(own));
}

TEST(LowerCaseUserLocale, CodeUnitByCodeUnit) {
    struct Case {
        std::u16string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"VS", u"vs"},
        {u"OrvekNavigator", u"orveknavigator"},
        {u"arp 1-Z@[`{", u"arp 1-z@[`{"},
        {u"\u00C0\u00C9\u00D6", u"\u00C0\u00C9\u00D6"},  // 0x80 to 0xFF stay as they are
        {u"ПРОГРАММА", u"программа"},
        {u"\u0391\u03A9", u"\u03B1\u03C9"},  // Greek
        {u"\U0001F600", u"\U0001F600"},      // surrogate pair untouched
        {u"\U00010400", u"\U00010400"},      // even one with a lower-case form
        {std::u16string(1, char16_t(0xD801)), std::u16string(1, char16_t(0xD801))},
        {u"", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowerCaseUserLocale(c.input), c.expected) << utf16ToUtf8(c.input);
    }
}

}  // namespace
}  // namespace veltrano::platform
