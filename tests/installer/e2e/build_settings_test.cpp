// The build settings a publisher gives when configuring: the products file,
// the brand of the Windows executable and the keys, as CMake takes them (a
// fresh configuration of this source tree, without building), what the
// configuration prints of them, and the mistakes that stop it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::AllOf;
using ::testing::HasSubstr;

// The path is compiled in, so the tests find the source tree from any working directory.
const fs::path kSource = VELTRANO_SOURCE_DIR;
// Holds for each program run on its own, the resource compiler included, not for a whole test.
constexpr auto kConfigureLimit = 60s;

test::ProgramResult cmake(const std::vector<std::string>& arguments) {
    return test::runProgram(VELTRANO_CMAKE_COMMAND, {.arguments = arguments}, kConfigureLimit);
}

// A configuration of the whole project with these settings, building
// nothing but what the installer needs.
test::ProgramResult configure(const fs::path& build, const std::vector<std::string>& settings) {
    std::vector<std::string> arguments{"-S",
                                       kSource.string(),
                                       "-B",
                                       build.string(),
                                       "-DVELTRANO_BUILD_TESTS=OFF",
                                       "-DVELTRANO_BUILD_BENCH=OFF",
                                       "-DVELTRANO_BUILD_TOOLS=OFF"};
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    return cmake(arguments);
}

// The fingerprint the summary and veltrano-publish show for a public key.
std::string fingerprint(const std::string& key) {
    // The hash is taken over the key's text exactly as given, without decoding it first. The first
    // 8 of the digest's 32 bytes make 16 hex digits.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        // High half first, so a byte of 0x4f becomes "4f".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

// One faulty products file and the message it must give. The text in says is matched right behind
// the path, so it has to be the beginning of the message, though it may stop early.
struct ProductsCase {
    const char* label;
    std::string file;  // the products file's content
    std::string says;  // after "products file PATH: "
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as
// ProductsCase. A failure then names the label instead of dumping the object's bytes.
void PrintTo(const ProductsCase& c, std::ostream* out) { *out << c.label; }

class MalformedProductsFile : public ::testing::TestWithParam<ProductsCase> {};

// Each rule of the file, checked by the module that reads it when the build
// is configured (run alone, as the configuration runs it).
TEST_P(MalformedProductsFile, StopsWithTheLineAndTheRule) {
    TempDir dir;
    writeFile(dir / "products.txt", GetParam().file);
    const test::ProgramResult result = cmake({"-DPRODUCTS_FILE=" + (dir / "products.txt").string(),
                                              "-DOUTPUT=" + (dir / "table.inc").string(), "-P",
                                              (kSource / "cmake" / "VeltranoProducts.cmake").string()});
    EXPECT_NE(result.exitCode, 0);
    std::string err = result.err;
    // CMake wraps its messages; the words matter, not where lines break.
    for (std::size_t at = err.find("\n  "); at != std::string::npos; at = err.find("\n  ", at))
        err.replace(at, 3, " ");
    EXPECT_THAT(err, HasSubstr("products file " + (dir / "products.txt").string() + ": " + GetParam().says));
    EXPECT_FALSE(fs::exists(dir / "table.inc"));
}

const std::string kGoodRow = "vs catalogue veltrano_sweeper Veltrano Sweeper\n";

INSTANTIATE_TEST_SUITE_P(
    Rules, MalformedProductsFile,
    ::testing::Values(
        ProductsCase{"empty", "# nothing but a comment\n\n", "names no product"},
        ProductsCase{"missing_field", kGoodRow + "dm catalogue veltrano_device_mender\n",
                     "line 2: expected CODE ENDPOINT SLUG DISPLAY NAME"},
        ProductsCase{
            "capitals_in_code", "VS catalogue veltrano_sweeper Veltrano Sweeper\n",
            "line 1: the code \"VS\" holds capitals; an installer lower-cases the tag's programId before "
            "it looks it up and would never find it: write \"vs\""},
        ProductsCase{"other_character_in_code", "v-s catalogue s Name\n",
                     "line 1: the code \"v-s\" holds a character"},
        ProductsCase{"code_twice", kGoodRow + "vs catalogue other Other\n",
                     "line 2: the code \"vs\" is given twice"},
        ProductsCase{
            "unknown_endpoint", "vs catalog s Name\n",
            "line 1: the endpoint is catalogue (/program_downloader.php) or browser (/distr/info), not "
            "\"catalog\""},
        ProductsCase{"slug_with_a_dot", "vs catalogue a.b Name\n", "line 1: the slug \"a.b\" must be"},
        ProductsCase{"slug_twice_in_another_case", kGoodRow + "dm catalogue Veltrano_Sweeper Mender\n",
                     "line 2: the slug \"Veltrano_Sweeper\" is given twice"},
        ProductsCase{"not_utf8", "vs catalogue s Bad \xff name\n", "line 1: is not UTF-8 text"},
        ProductsCase{"control_character", "vs catalogue s Bad\x01name\n", "holds a control character"},
        ProductsCase{"long_name", "vs catalogue s " + std::string(201, 'n') + "\n",
                     "line 1: the display name is longer than 200 bytes"}),
    [](const auto& info) { return std::string(info.param.label); });

// A publisher's own products, brand and key, as the configuration takes them
// and says what it compiles in; the brand reaches the Windows resources.
TEST(BuildSettings, ConfigurePrintsWhatIsCompiledIn) {
    TempDir dir;
    writeFile(dir / "products.txt",
              "# Acme's products\n"
              "acme_cleaner  catalogue  acme_cleaner  Acme Cleaner\r\n"
              "acmebrowser   browser    acme_browser  Acme Browser «β»\n");
    const std::string key = "4C7e2fqn1eq38OUkPk1eQYffe3zpnikBLtHLYzPoHqg=";
    const std::string authorities =
        "Acme Root\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";
    writeFile(dir / "acme-ca.pem", authorities);
    const test::ProgramResult result = configure(
        dir / "build",
        {"-DVELTRANO_PRODUCTS_FILE=" + (dir / "products.txt").string(),
         "-DVELTRANO_CA_FILE=" + (dir / "acme-ca.pem").string(),
         "-DVELTRANO_CATALOGUE_HOST=dist.acme.example", "-DVELTRANO_BROWSER_HOST=api.acme.example:8443",
         "-DVELTRANO_SERVER_SCHEME=https", "-DVELTRANO_PROBE_URL=http://probe.acme.example/",
         "-DVELTRANO_REPLY_KEYS=" + key, "-DVELTRANO_COMPANY_NAME=Акме Софт",
         "-DVELTRANO_PRODUCT_NAME=Acme Installer", "-DVELTRANO_VERSION=2.3.4.5"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_THAT(
        result.out,
        AllOf(HasSubstr("https://dist.acme.example/program_downloader.php"),
              HasSubstr("https://api.acme.example:8443/distr/info"), HasSubstr("http://probe.acme.example/"),
              HasSubstr("reply keys             1, fingerprints " + fingerprint(key)),
              HasSubstr("1 acme_cleaner: Acme Cleaner (catalogue, acme_cleaner)"),
              HasSubstr("2 acmebrowser: Acme Browser «β» (browser, acme_browser)"),
              HasSubstr("\"Acme Installer\" 2.3.4.5 by \"Акме Софт\""),
              HasSubstr("authorities            2 from " + (dir / "acme-ca.pem").string())));
    // The file's bytes, as the installer's source includes them.
    const std::string fragment =
        readFile(dir / "build" / "generated" / "programs" / "compiled_authorities.inc");
    EXPECT_THAT(fragment, HasSubstr("\n0x41,0x63,0x6d,0x65,0x20,0x52,0x6f,0x6f,0x74,0x0a,0x2d,"));
    EXPECT_THAT(fragment, HasSubstr("0x2d,0x2d,0x0a,\n"));

    // The Windows resources made with that brand.
    const fs::path windres = "/usr/bin/i686-w64-mingw32-windres";
    if (!fs::exists(windres))
        GTEST_SKIP() << "no mingw-w64 resource compiler (scripts/build-windows installs it)";
    const test::ProgramResult compiled =
        test::runProgram(windres.string(),
                         {.arguments = {"-I", (dir / "build" / "generated" / "win32").string(), "-I",
                                        (kSource / "src" / "frontends" / "win32").string(), "-O", "res",
                                        (kSource / "src" / "frontends" / "win32" / "installer.rc").string(),
                                        (dir / "installer.res").string()}},
                         kConfigureLimit);
    ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
    const std::string resources = readFile(dir / "installer.res");
    auto utf16 = [](const std::u16string& text) {
        return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    };
    for (const std::u16string& entry :
         {std::u16string(u"CompanyName"), std::u16string(u"Акме Софт"), std::u16string(u"Acme Installer"),
          std::u16string(u"2.3.4.5"), std::u16string(u"Copyright (C) Акме Софт")}) {
        EXPECT_NE(resources.find(utf16(entry)), std::string::npos);
    }
    EXPECT_EQ(resources.find(utf16(u"Veltrano Installer")), std::string::npos);
}

TEST(BuildSettings, AMistakeStopsTheConfigurationWithWhatIsWrong) {
    TempDir dir;
    writeFile(dir / "products.txt", "VS catalogue veltrano_sweeper Veltrano Sweeper\n");
    writeFile(dir / "not-an-icon.ico", "GIF89a");
    writeFile(dir / "with-key.pem",
              "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
              "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
    writeFile(dir / "no-certificate.pem", "just text\n");
    struct Case {
        std::string setting;
        std::string says;
    };
    const Case cases[] = {
        {"-DVELTRANO_PRODUCTS_FILE=" + (dir / "products.txt").string(),
         "line 1: the code \"VS\" holds capitals"},
        {"-DVELTRANO_PRODUCTS_FILE=" + (dir / "missing.txt").string(), "there is no such file"},
        {"-DVELTRANO_VERSION=1.2", "VELTRANO_VERSION is four numbers separated by dots"},
        {"-DVELTRANO_VERSION=1.2.3.70000", "each of its four numbers is at most 65535"},
        {"-DVELTRANO_ICON=" + (dir / "not-an-icon.ico").string(), "is not an icon file (.ico)"},
        {"-DVELTRANO_COMPANY_NAME=Acme \"Soft\"", "VELTRANO_COMPANY_NAME must be 1 to 200 bytes"},
        {"-DVELTRANO_CA_FILE=" + (dir / "missing.pem").string(), "missing.pem: there is no such file"},
        {"-DVELTRANO_CA_FILE=" + (dir / "with-key.pem").string(),
         "holds a private key, which would be published"},
        {"-DVELTRANO_CA_FILE=" + (dir / "no-certificate.pem").string(), "holds no PEM certificates"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const test::ProgramResult result = configure(dir / ("build-" + std::to_string(++run)), {c.setting});
        EXPECT_NE(result.exitCode, 0);
        std::string err = result.err;
        for (std::size_t at = err.find("\n  "); at != std::string::npos; at = err.find("\n  ", at))
            err.replace(at, 3, " ");
        EXPECT_THAT(err, HasSubstr(c.says));
    }
}

}  // namespace
}  // namespace veltrano
