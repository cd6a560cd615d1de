// veltrano-check's command line: what it takes, and every combination it
// refuses with a usage error before it asks any server.

#include "check/check_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/fixtures/signed_reply.h"

namespace veltrano::tools {
namespace {

using ::testing::HasSubstr;

// Runs the arguments through the same two steps for each test: parseArguments splits them by the
// option specs, then readCheckOptions turns the result into CheckOptions. A UsageError from either
// step reaches the caller, so the refusal tests need not know which of the two raised it.
CheckOptions read(const std::vector<std::string>& args) {
    return readCheckOptions(parseArguments(args, checkOptionSpecs(), false));
}

TEST(CheckOptions, TakesAHostOrAReplyFile) {
    const std::string key = test::TestSigningKey(1).publicKeyText();
    const std::string other = test::TestSigningKey(2).publicKeyText();
    const CheckOptions asked =
        read({"--host", "catalogue.example.com:8080", "--product", "orveknavigator", "--partner", "p100",
              "--scheme", "https", "--sample", "8", "--json", "--timeout", "5", "--ca-file", "ca.pem",
              "--key", key + "," + other, "--key", key});
    EXPECT_EQ(asked.host, "catalogue.example.com:8080");
    EXPECT_EQ(asked.product, "orveknavigator");
    EXPECT_EQ(asked.partner, "p100");
    EXPECT_EQ(asked.scheme, "https");
    EXPECT_EQ(asked.sample, 8);
    EXPECT_TRUE(asked.json);
    EXPECT_EQ(asked.timeoutSeconds, 5);
    EXPECT_EQ(asked.caFile, "ca.pem");
    // Three keys come from two --key options: the first holds two joined by a comma, the second
    // repeats one of them. Lists are split, repeated options add up, and a duplicate is kept, not
    // merged.
    EXPECT_EQ(asked.keys.size(), 3u);

    const CheckOptions file = read({"--reply", "vs.json"});
    EXPECT_EQ(file.replyFile, "vs.json");
    EXPECT_EQ(file.scheme, "http");
    // An absent --sample stays unset and does not become 0, because 0 is itself a value the option
    // accepts.
    EXPECT_FALSE(file.sample);
    EXPECT_EQ(file.timeoutSeconds, 30);
    EXPECT_TRUE(file.keys.empty());
    // --product is allowed beside --reply here only because --key is given too; the table of
    // refusals below holds the same pair without a key.
    EXPECT_EQ(read({"--reply", "vs.json", "--product", "sv", "--key", key}).product, "sv");
}

TEST(CheckOptions, TakesOnlyAHostAndPortAsTheHost) {
    // These reach the edges of the accepted form: a one-letter name, IPv6 in brackets with and
    // without a port, and 65535, the highest port there is.
    for (const char* host : {"catalogue.example.com", "a", "127.0.0.1:8080", "xn--e1afmkfd.example:1",
                             "[::1]", "[::1]:8080", "[::ffff:127.0.0.1]:80", "host:65535"}) {
        EXPECT_EQ(read({"--host", host, "--product", "vs"}).host, host);
    }
    // Each entry breaks one part of the form, such as an empty name before the port, a port that
    // is empty, too long or not all digits, an unclosed bracket, or a path, user or fragment
    // around the host.
    for (const char* host : {"evil.example/x?", "user@127.0.0.1", ":80", "host:", "host:1234567", "host:8a",
                             "a b", "[]", "[::1", "[::1]x", "[g::1]", "host#frag", "host:80/path"}) {
        SCOPED_TRACE(host);
        try {
            // A valid --product is passed so that the host is the only thing left to refuse.
            read({"--host", host, "--product", "vs"});
            // Reached only when read() did not throw. ADD_FAILURE records the failure without
            // leaving the loop, so the remaining hosts are still tried.
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            EXPECT_THAT(e.what(), HasSubstr("--host takes HOST or HOST:PORT, not \""));
        }
    }
}

TEST(CheckOptions, RefusesWhatDoesNotGoTogether) {
    const std::string key = test::TestSigningKey(1).publicKeyText();
    const struct {
        std::vector<std::string> args;
        // A fragment that the error text must contain, not the whole of it, so a row can leave out
        // the end of a long message.
        const char* message;
    } cases[] = {
        {{}, "--host (or --reply) is required"},
        {{"--product", "vs"}, "--host (or --reply) is required"},
        {{"--host", "127.0.0.1:1"}, "--product is required with --host"},
        {{"--host", "127.0.0.1:1", "--product", "nope"},
         "unknown product code \"nope\" (vs, dm, arp, ar, sv or orveknavigator)"},
        {{"--host", "127.0.0.1:1", "--product", "VS"}, "unknown product code \"VS\""},
        {{"--host", "127.0.0.1:1", "--product", "vs", "--scheme", "ftp"},
         "--scheme is http or https, not \"ftp\""},
        {{"--reply", "x.json", "--host", "127.0.0.1:1"}, "it takes no --host or --partner"},
        {{"--reply", "x.json", "--partner", "p1"}, "it takes no --host or --partner"},
        {{"--reply", "x.json", "--sample", "-1"},
         "--sample needs a whole number from 0 to 1073741824, not \"-1\""},
        {{"--reply", "x.json", "--timeout", "0"}, "--timeout needs a whole number from 1 to 3600"},
        {{"--reply", "x.json", "--timeout", "3601"}, "--timeout needs a whole number from 1 to 3600"},
        {{"--reply", "x.json", "--key", key}, "--key with --reply needs --product"},
        {{"--reply", "x.json", "--product", "vs"}, "--reply takes --product only with --key"},
        {{"--reply", "x.json", "--product", "nope", "--key", key}, "unknown product code \"nope\""},
        {{"--reply", "x.json", "--product", "vs", "--key", "abc"}, "--key: reply key 1"},
        {{"--reply", "x.json", "--reply", "y.json"}, "--reply is given twice"},
        {{"--reply", "x.json", "extra"}, "unexpected argument \"extra\""},
        {{"--bogus"}, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        // Names the failing row by its arguments, since several rows expect the same message.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            read(c.args);
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace veltrano::tools
