// veltrano-publish's command line: what a publish run takes, and everything it
// refuses before it reads the installer: usage errors, and addresses the
// installer could not use.

#include "publish/publish_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrano::tools {
namespace {

using ::testing::HasSubstr;

// Runs the two steps of a publish command line, parseArguments with publishOptionSpecs and then
// readPublishOptions, so a refusal by either one reaches the caller as an exception. With
// `withRequired` the extras follow a complete set of required options; without it they are the
// whole command line, which is how a test leaves one required option out.
PublishOptions read(std::vector<std::string> extra, bool withRequired = true) {
    std::vector<std::string> args;
    if (withRequired) {
        args = {"--installer", "setup.exe",          "--version",  "2.0",
                "--server",    "http://127.0.0.1:1", "--file-url", "/vs/2.0/setup.exe"};
    }
    // The extras come after the required options, so a repeated option is its second occurrence:
    // "--server" adds a second server behind the first, while "--installer other.exe" is refused
    // as given twice.
    args.insert(args.end(), extra.begin(), extra.end());
    return readPublishOptions(parseArguments(args, publishOptionSpecs(), false));
}

TEST(PublishOptions, TakesARun) {
    const PublishOptions plain = read({});
    EXPECT_EQ(plain.installer, "setup.exe");
    EXPECT_EQ(plain.version, "2.0");
    EXPECT_EQ(plain.servers, std::vector<std::string>{"http://127.0.0.1:1"});
    EXPECT_EQ(plain.fileUrl, "/vs/2.0/setup.exe");
    EXPECT_EQ(plain.blockSize, 1 << 20);
    EXPECT_EQ(plain.threads, 0u);
    EXPECT_EQ(plain.validDays, kDefaultValidDays);
    EXPECT_TRUE(plain.signingKeys.empty());
    EXPECT_FALSE(plain.force || plain.stage);

    const PublishOptions full = read({"--server",      "https://b.example",
                                      "--block-size",  "65536",
                                      "--threads",     "3",
                                      "--published",   "pub",
                                      "--product",     "orveknavigator",
                                      "--signing-key", "k",
                                      "--valid-for",   "3650",
                                      "--output",      "vs.json",
                                      "--signing-key", "old",
                                      "--force",       "--stage"});
    EXPECT_EQ(full.servers, (std::vector<std::string>{"http://127.0.0.1:1", "https://b.example"}));
    EXPECT_EQ(full.blockSize, 65536);
    EXPECT_EQ(full.threads, 3u);
    EXPECT_EQ(full.published, "pub");
    EXPECT_EQ(full.product, "orveknavigator");
    EXPECT_EQ(full.signingKeys, (std::vector<std::filesystem::path>{"k", "old"}));
    EXPECT_TRUE(full.force && full.stage);
    EXPECT_EQ(full.validDays, 3650);
    EXPECT_EQ(full.output, "vs.json");
    // The version text is any text, even one that looks like an option.
    EXPECT_EQ(
        read({"--installer", "f", "--version", "--beta", "--server", "http://a", "--file-url", "/f"}, false)
            .version,
        "--beta");
}

TEST(PublishOptions, RefusesWhatIsMissingOrDoesNotGoTogether) {
    // `args` is the whole command line when `withRequired` is false, and is added to a valid one
    // when it is true, so that the fault under test is the only one. `message` need only be part
    // of the error, which lets several rows check just the end of a text that another row spells
    // out in full.
    const struct {
        std::vector<std::string> args;
        bool withRequired;
        const char* message;
    } cases[] = {
        {{}, false, "--installer is required"},
        {{"--installer", "f", "--server", "http://a", "--file-url", "/f"}, false, "--version is required"},
        {{"--installer", "f", "--version", "1", "--file-url", "/f"},
         false,
         "at least one --server is required"},
        {{"--installer", "f", "--version", "1", "--server", "http://a"}, false, "--file-url is required"},
        {{"--installer", "f", "--version", "1", "--server", "http://a", "--file-url", ""},
         false,
         "--file-url is required"},
        {{"--block-size", "0"}, true, "--block-size needs a whole number from 1 to 268435456, not \"0\""},
        {{"--block-size", "-5"}, true, "--block-size needs a whole number from 1"},
        {{"--block-size", "1M"}, true, "not \"1M\""},
        {{"--block-size", "2147483648"}, true, "to 268435456, not \"2147483648\""},
        // One byte above the largest block an installer downloads.
        {{"--block-size", "268435457"}, true, "to 268435456, not \"268435457\""},
        {{"--threads", "0"}, true, "--threads needs a whole number from 1"},
        {{"--valid-for", "0", "--signing-key", "k", "--product", "vs"},
         true,
         "--valid-for needs a whole number from 1 to 3650"},
        {{"--valid-for", "3651", "--signing-key", "k", "--product", "vs"}, true, "from 1 to 3650"},
        {{"--published", "pub"}, true, "--published needs --product"},
        {{"--signing-key", "k"},
         true,
         "--signing-key needs --product: the signature covers the product code"},
        {{"--product", "vs"}, true, "--product goes with --published or --signing-key"},
        {{"--valid-for", "3"}, true, "--valid-for needs --signing-key"},
        {{"--force"}, true, "--force goes with --published"},
        {{"--stage", "--signing-key", "k", "--product", "vs"}, true, "--stage goes with --published"},
        {{"--published", "pub", "--product", "../vs"},
         true,
         "unknown product code \"../vs\" (vs, dm, arp, ar, sv or orveknavigator)"},
        {{"--published", "pub", "--product", "foo"}, true, "unknown product code \"foo\""},
        {{"--installer", "other.exe"}, true, "--installer is given twice"},
        {{"stray"}, true, "unexpected argument \"stray\""},
        {{"--bogus"}, true, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        // The arguments serve as the label of a row, since these cases have no names of their own.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            read(c.args, c.withRequired);
            // Reached only when the command line was accepted. It records a failure and the loop
            // goes on, so one run reports each row that is wrongly taken.
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            // Only UsageError is caught. An exception of an unrelated type would leave the loop
            // and fail the test, so the type of the refusal is checked along with its text.
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// The installer puts SERVER + PATH into its requests as they stand.
TEST(PublishOptions, RefusesAddressesTheInstallerCouldNotUse) {
    // Builds the whole command line itself instead of using read(), which already holds a server
    // and a file url: a second "--server" would be added to the first, not replace it.
    auto run = [](const std::string& server, const std::string& fileUrl, bool published) {
        std::vector<std::string> args{"--installer", "f",    "--version",  "1",
                                      "--server",    server, "--file-url", fileUrl};
        // "--product" has to come along, because "--published" without it is refused for that
        // reason and the address would not be what the case tests.
        if (published) args.insert(args.end(), {"--published", "pub", "--product", "vs"});
        return readPublishOptions(parseArguments(args, publishOptionSpecs(), false));
    };
    // The first eight rows break rules that hold for any run, so they leave `published` false. The
    // last four concern the form of the path, which is restricted only when "--published" is
    // given; the check after the loop takes "/a?b=1" without it.
    const struct {
        std::string server, fileUrl;
        bool published;
        const char* message;
    } cases[] = {
        {"ftp://127.0.0.1/", "/f", false,
         "server \"ftp://127.0.0.1/\" is not an http:// or https:// address"},
        {"HTTP://a", "/f", false, "is not an http:// or https:// address"},
        {"", "/f", false, "is not an http:// or https:// address"},
        {"http://a b", "/f", false, "holds blanks or control characters"},
        {"http://a\r\nX-Injected: 1", "/f", false, "holds blanks or control characters"},
        {"http://a/", "/f", false, "ends with '/' and the file url starts with one"},
        {"http://a", "/a b", false, "file url \"/a b\" holds blanks or control characters"},
        {"http://a", "/a\tb", false, "holds blanks or control characters"},
        {"http://a", "/../x", true, "has a '.' or '..' segment"},
        {"http://a", "relative", true, "must start with '/'"},
        {"http://a", "/a//b", true, "has an empty path segment"},
        {"http://a", "/a?b", true, "holds a character other than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " " + c.fileUrl);
        try {
            run(c.server, c.fileUrl, c.published);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            // The exception caught here is std::invalid_argument, not UsageError, so these cases
            // fix the text of the refusal but not a narrower type.
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    // Without --published the path is the publisher's to choose.
    EXPECT_EQ(run("http://a", "/a?b=1", false).fileUrl, "/a?b=1");
    EXPECT_EQ(run("https://a/", "x", false).fileUrl, "x");
}

}  // namespace
}  // namespace veltrano::tools
