// The tools with a publisher's own products file (--products FILE): they know
// its codes and no others, ask for a product as an installer built from the
// file would, and refuse a file with the very words the build refuses it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/published_server.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Four fields separated by runs of blanks: the code, the endpoint, a slug and a name that takes
// the rest of the line, blanks included. A slug may hold a hyphen, as kestrel-web does, while the
// refusal cases below show that a code may not.
const char kOwnProducts[] =
    "# Kestrel's products\n"
    "kestrel_tidy   catalogue  kestrel_tidy   Kestrel Tidy\n"
    "kestrel_web    browser    kestrel-web    Kestrel Web\n";

test::ProgramResult tool(const std::string& name, const std::vector<std::string>& args) {
    return test::runProgram(test::toolPath(name), {.arguments = args});
}

std::string elfImage() {
    std::string bytes(3000, '\x11');
    // Only these four bytes are real ELF; the rest is filler, which is enough for veltrano-tag to
    // stamp it. The literal is in two parts because a hex escape takes in every hex digit after
    // it, and the E of ELF is one.
    bytes.replace(0, 4,
                  "\x7f"
                  "ELF");
    return bytes;
}

// Blanks collapsed, as CMake wraps and indents its messages.
std::string words(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

TEST(ProductsFile, TagKnowsTheFilesCodesAndSaysWhichFileItRead) {
    TempDir dir;
    writeFile(dir / "products.txt", kOwnProducts);
    writeFile(dir / "installer", elfImage());
    const std::string products = (dir / "products.txt").string();

    // The same stamp without --products, so the built-in codes apply. It shows that the success
    // below comes from the file and not from a check that lets any code through.
    const test::ProgramResult built =
        tool("veltrano-tag", {"stamp", (dir / "installer").string(), (dir / "a").string(), "partnerId=p1",
                              "programId=kestrel_tidy", "vid=1"});
    EXPECT_EQ(built.exitCode, 1);
    EXPECT_THAT(built.err, HasSubstr("programId \"kestrel_tidy\" is no product code of this build"));

    const test::ProgramResult own =
        tool("veltrano-tag", {"--products", products, "stamp", (dir / "installer").string(),
                              (dir / "b").string(), "partnerId=p1", "programId=kestrel_tidy", "vid=1"});
    EXPECT_EQ(own.exitCode, 0) << own.err;
    // Reading needs no --products: the stamped code comes back although the built-in table does
    // not know it.
    const test::ProgramResult read = tool("veltrano-tag", {"read", (dir / "b").string(), "programId"});
    EXPECT_EQ(read.out, "kestrel_tidy\n");

    // vs is one of the built-in codes, so its refusal shows that the file replaces the built-in
    // table instead of adding to it. The message lists the codes that would have been accepted.
    const test::ProgramResult other =
        tool("veltrano-tag", {"--products", products, "stamp", (dir / "installer").string(),
                              (dir / "c").string(), "partnerId=p1", "programId=vs", "vid=1"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_THAT(other.err, HasSubstr("programId \"vs\" is no product code of the products file " + products +
                                     " (kestrel_tidy or kestrel_web)"));
    // The code is checked before output is written, so a refused stamp leaves no file behind.
    EXPECT_FALSE(fs::exists(dir / "c"));

    writeFile(dir / "table.csv", "p1,kestrel_web,3,web\np2,kestrel_tidy,4,tidy\n");
    // Here --products follows the command word, while the stamp calls above put it first; both
    // places work. The last column of a row ends up in the output name, so web gives
    // installer+web.exe.
    const test::ProgramResult batch =
        tool("veltrano-tag", {"batch", "--products", products, (dir / "installer").string(),
                              (dir / "table.csv").string(), (dir / "out").string()});
    EXPECT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "installer+web.exe"));
}

// veltrano-serve knows no codes; publish, check and the endpoint each
// product asks follow the file.
TEST(ProductsFile, PublishAndCheckFollowTheFile) {
    TempDir dir;
    writeFile(dir / "products.txt", kOwnProducts);
    const std::string products = (dir / "products.txt").string();
    const fs::path published = dir / "published";
    // The server below is started on this folder before anything is published, so the folder has
    // to exist already, and the server must pick up the later reply without a restart.
    fs::create_directories(published / "files");
    test::PublishedServer server(test::ServerKind::Serve, published, dir.path());
    // 150000 bytes with a block size of 65536 make two full blocks and a last one of 18928, so the
    // check also meets a short block.
    writeFile(dir / "setup.exe", test::pseudoRandomBytes(150000, 3));

    std::vector<std::string> publishArgs{"--installer",  (dir / "setup.exe").string(),
                                         "--version",    "1.0",
                                         "--server",     server.url(),
                                         "--file-url",   "/web/1/setup.exe",
                                         "--block-size", "65536",
                                         "--published",  published.string(),
                                         "--product",    "kestrel_web"};
    // Run first without the products file, to show that the built-in codes are in force by
    // default. The identical arguments, with only --products added, then succeed.
    const test::ProgramResult refused = tool("veltrano-publish", publishArgs);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_THAT(refused.err,
                HasSubstr("unknown product code \"kestrel_web\" (vs, dm, arp, ar, sv or orveknavigator)"));
    publishArgs.insert(publishArgs.end(), {"--products", products});
    const test::ProgramResult published1 = tool("veltrano-publish", publishArgs);
    ASSERT_EQ(published1.exitCode, 0) << published1.err;
    EXPECT_TRUE(fs::exists(published / "replies" / "kestrel_web.json"));

    // A browser-endpoint product is asked at /distr/info, with its own code.
    const test::ProgramResult checked = tool(
        "veltrano-check", {"--host", server.hostPort(), "--product", "kestrel_web", "--products", products});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_THAT(checked.out, HasSubstr(server.url("/distr/info")));
    EXPECT_THAT(checked.out, HasSubstr("Every mirror would serve an installer (1 checked)."));

    // The server has no part in this refusal: the code is looked up in the file's table first, and
    // exit code 2 sets a wrong argument apart from a mirror that fails the check.
    const test::ProgramResult unknown =
        tool("veltrano-check", {"--host", server.hostPort(), "--product", "vs", "--products", products});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_THAT(unknown.err, HasSubstr("unknown product code \"vs\" (kestrel_tidy or kestrel_web; from the "
                                       "products file " +
                                       products + ")"));
}

struct BadFile {
    const char* label;
    const char* content;
};

// Googletest finds this by argument-dependent lookup and prints the label as the parameter of a
// failing test. No name generator is given below, so the test names hold only an index and the
// label is what tells the cases apart.
void PrintTo(const BadFile& c, std::ostream* out) { *out << c.label; }

class ProductsFileRefusal : public ::testing::TestWithParam<BadFile> {};

// The same file, the same refusal: from the build (the configure step's
// script) and from a tool.
TEST_P(ProductsFileRefusal, InTheBuildsWords) {
    TempDir dir;
    const fs::path file = dir / "products.txt";
    writeFile(file, GetParam().content);

    // Runs the configure script alone, without a project. CMake wants the -D definitions before
    // -P, or the script would not see them.
    const test::ProgramResult build = test::runProgram(
        VELTRANO_CMAKE_COMMAND,
        {.arguments = {"-DPRODUCTS_FILE=" + file.string(), "-DOUTPUT=" + (dir / "table.inc").string(), "-P",
                       std::string(VELTRANO_SOURCE_DIR) + "/cmake/VeltranoProducts.cmake"}});
    ASSERT_NE(build.exitCode, 0);
    std::smatch found;
    // Kept in a named variable because the match results refer into this string and would dangle
    // if it were a temporary. Collapsing the blanks first also removes the newlines, which the dot
    // in the pattern would not cross.
    const std::string buildWords = words(build.err);
    ASSERT_TRUE(std::regex_search(buildWords, found, std::regex("products file .*"))) << build.err;
    std::string expected = found.str();
    // CMake ends with its own lines after the message.
    expected = expected.substr(0, expected.find(" Call Stack"));
    while (!expected.empty() && expected.back() == ' ') expected.pop_back();

    // The bad file is given twice, as the products file and as the file to read. The expected
    // message is about the former, so the table must be refused before reading is tried.
    const test::ProgramResult tag =
        tool("veltrano-tag", {"--products", file.string(), "read", file.string()});
    EXPECT_EQ(tag.exitCode, 1);
    // The blank at the end is the tool's closing newline, which words has turned into a space.
    EXPECT_EQ(words(tag.err), "veltrano-tag: " + expected + " ");
}

// Each entry breaks one rule. Kestrel and kestrel clash as slugs because case is ignored between
// them. In NotUtf8, the byte c3 opens a two-byte character, but 28 is an opening parenthesis and
// no continuation byte. The refusal's wording is not written down here, as the test takes it from
// the build.
INSTANTIATE_TEST_SUITE_P(Files, ProductsFileRefusal,
                         ::testing::Values(BadFile{"Empty", "# nothing but a comment\n\n"},
                                           BadFile{"TooFewFields", "vs catalogue veltrano_sweeper\n"},
                                           BadFile{"Capitals", "Kestrel catalogue kestrel Kestrel\n"},
                                           BadFile{"OtherCharacter", "kes-trel catalogue kestrel Kestrel\n"},
                                           BadFile{"CodeTwice", "k1 catalogue a A\nk1 browser b B\n"},
                                           BadFile{"UnknownEndpoint", "k1 website a A\n"},
                                           BadFile{"SlugWithDot", "k1 catalogue a.b A\n"},
                                           BadFile{"SlugTwiceInAnotherCase",
                                                   "k1 catalogue Kestrel A\nk2 catalogue kestrel B\n"},
                                           BadFile{"ControlCharacter", "k1 catalogue a A\x01name\n"},
                                           BadFile{"OtherControlCharacter", "k1 catalogue a A\x07name\n"},
                                           BadFile{"NotUtf8", "k1 catalogue a A\xc3\x28\n"},
                                           BadFile{"LongName",
                                                   "k1 catalogue a "
                                                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                                   "\n"}));

}  // namespace
}  // namespace veltrano
