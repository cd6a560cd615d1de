// veltrano-publish: describes a product's installer file in the distribution
// reply the installer asks for (sizes, block digests, download servers), and
// optionally lays reply and file out in a folder that veltrano-serve or nginx
// serves. It signs replies with an Ed25519 key it makes (keygen), and checks
// a signed reply as an installer would (verify).

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "publish/distribution_reply_writer.h"
#include "common/input_file.h"
#include "common/published_layout.h"
#include "common/reply_reader.h"
#include "publish/reply_signing.h"
#include "exchange/distribution_info.h"
#include "exchange/utc_time.h"

namespace fs = std::filesystem;
using namespace veltrano;
using namespace veltrano::tools;

namespace {

const char kUsage[] =
    "Usage: veltrano-publish --installer FILE --version TEXT --server URL [--server URL...]\n"
    "                        --file-url PATH [--block-size BYTES] [--output REPLY.json]\n"
    "                        [--published DIR] [--product CODE] [--threads N]\n"
    "                        [--signing-key FILE [--valid-for DAYS]]\n"
    "  or:  veltrano-publish keygen --secret-key FILE\n"
    "  or:  veltrano-publish verify --reply FILE --key PUBLIC_KEY [--product CODE]\n"
    "\n"
    "Writes the distribution reply for FILE: version, file url and name, size, the\n"
    "SHA-1 of the whole file and of every block, and the download servers. The\n"
    "installer downloads SERVER + PATH for each server in turn.\n"
    "\n"
    "  --installer FILE     the product's installer file (1 byte to 2,147,483,647 bytes)\n"
    "  --version TEXT       version text the installer shows (UTF-8)\n"
    "  --server URL         base address of a download server, e.g. http://127.0.0.1:8080\n"
    "                       (repeat for more servers, tried in the given order)\n"
    "  --file-url PATH      the file's path on the servers, starting with '/'\n"
    "  --block-size BYTES   bytes per digested block (default 1048576)\n"
    "  --output FILE        write the reply there (default: standard output)\n"
    "  --published DIR      also publish into DIR: the reply as DIR/replies/CODE.json\n"
    "                       and a copy of FILE as DIR/files/PATH\n"
    "  --product CODE       product code ([a-z0-9_]+) the reply answers; needed with\n"
    "                       --published and --signing-key\n"
    "  --threads N          hashing threads (default: the number of processors)\n"
    "  --signing-key FILE   sign the reply with the secret key in FILE (from keygen),\n"
    "                       for installers built with its public key\n"
    "  --valid-for DAYS     with --signing-key: the reply expires DAYS days from now\n"
    "                       (\"expires\"); such installers refuse it afterwards\n"
    "  --help               this text\n"
    "\n"
    "keygen writes a new secret signing key to FILE (mode 0600; an existing file is\n"
    "never overwritten) and prints its public key, as the installer's build setting\n"
    "VELTRANO_REPLY_KEYS takes it. Keep FILE secret; it never appears in output.\n"
    "\n"
    "verify checks the signed reply in FILE as an installer built with PUBLIC_KEY\n"
    "(one key, or several separated by commas) checks it, for product CODE (default:\n"
    "the product it was signed for), and says why it would refuse it. Exit status:\n"
    "0 accepted, 1 refused, 2 wrong arguments.\n";

// Longest validity: a reply meant to be replaced only every few years still fits.
constexpr int32_t kMaxValidDays = 3650;

// Blocks above this make every one of the installer's twelve workers hold a
// buffer of that size.
constexpr int32_t kLargeBlockSize = 64 << 20;
// Sizes and offsets are signed 32-bit numbers in the installer.
constexpr std::uint64_t kMaxInstallerBytes = 2147483647;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    fs::path installer;
    std::string version;
    bool haveVersion = false;
    std::vector<std::string> servers;
    std::string fileUrl;
    int32_t blockSize = 1 << 20;
    fs::path output;
    fs::path published;
    std::string product;
    unsigned threads = 0;
    fs::path signingKey;
    int32_t validDays = 0;
};

int32_t parsePositive(const std::string& option, const std::string& text) {
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        throw UsageError(option + " " + text + " is above 2147483647");
    }
    if (error != std::errc() || end != text.data() + text.size()) {
        throw UsageError(option + " needs a whole number, not \"" + text + "\"");
    }
    if (value <= 0) throw UsageError(option + " must be above 0, not " + text);
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 == argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--installer") {
            options.installer = value();
        } else if (arg == "--version") {
            options.version = value();
            options.haveVersion = true;
        } else if (arg == "--server") {
            options.servers.push_back(value());
        } else if (arg == "--file-url") {
            options.fileUrl = value();
        } else if (arg == "--block-size") {
            options.blockSize = parsePositive(arg, value());
        } else if (arg == "--output") {
            options.output = value();
        } else if (arg == "--published") {
            options.published = value();
        } else if (arg == "--product") {
            options.product = value();
        } else if (arg == "--threads") {
            options.threads = static_cast<unsigned>(parsePositive(arg, value()));
        } else if (arg == "--signing-key") {
            options.signingKey = value();
        } else if (arg == "--valid-for") {
            options.validDays = parsePositive(arg, value());
            if (options.validDays > kMaxValidDays) {
                throw UsageError("--valid-for is at most " + std::to_string(kMaxValidDays) + " days");
            }
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    if (options.installer.empty()) throw UsageError("--installer is required");
    if (!options.haveVersion) throw UsageError("--version is required");
    if (options.servers.empty()) throw UsageError("at least one --server is required");
    if (options.fileUrl.empty()) throw UsageError("--file-url is required");
    if (!options.published.empty() && options.product.empty()) throw UsageError("--published needs --product");
    if (!options.signingKey.empty() && options.product.empty()) {
        throw UsageError("--signing-key needs --product: the signature covers the product code");
    }
    if (!options.product.empty() && options.published.empty() && options.signingKey.empty()) {
        throw UsageError("--product goes with --published or --signing-key");
    }
    if (options.validDays && options.signingKey.empty()) {
        throw UsageError("--valid-for needs --signing-key: anyone could change an unsigned expiry");
    }
    return options;
}

bool hasBlankOrControl(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return true;
    }
    return false;
}

void checkOptions(const Options& options) {
    // The installer puts SERVER + PATH into its requests unescaped.
    if (hasBlankOrControl(options.fileUrl)) {
        throw std::invalid_argument("file url \"" + options.fileUrl +
                                    "\" holds blanks or control characters");
    }
    if (!options.published.empty()) checkFileUrl(options.fileUrl);
    for (const std::string& server : options.servers) {
        if (server.rfind("http://", 0) != 0 && server.rfind("https://", 0) != 0) {
            throw std::invalid_argument("server \"" + server + "\" is not an http:// or https:// address");
        }
        if (hasBlankOrControl(server)) {
            throw std::invalid_argument("server \"" + server + "\" holds blanks or control characters");
        }
        if (server.back() == '/' && options.fileUrl.front() == '/') {
            throw std::invalid_argument("server \"" + server +
                                        "\" ends with '/' and the file url starts with "
                                        "one; the address would hold \"//\"");
        }
    }
    if (!options.product.empty() && !isProductCode(options.product)) {
        throw std::invalid_argument("product code \"" + options.product + "\" is not made of a-z 0-9 _");
    }
}

// Signs the reply for the product; a reply that expires gets its expiry first,
// as the signature covers it.
void signReply(ReplyDescription& description, const FileDigests& digests, const Options& options,
               const ReplySecretKey& key) {
    if (options.validDays) {
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        description.expires = formatRfc3339(now + std::chrono::days(options.validDays));
    }
    description.signature = key.sign(canonicalReplyText(signedValuesOf(description, digests, options.product)));
}

// The installer's own reader must take the reply and read back what was
// meant; a signed one as an installer built with the key reads it.
void checkReplyReadsBack(const std::string& json, const ReplyDescription& description, const FileDigests& digests,
                         const Options& options, const std::optional<ReplySecretKey>& key) {
    DistributionInfo info;
    try {
        std::vector<ReplyPublicKey> keys;
        if (key) keys.push_back(key->publicKey());
        info = readDistributionReply(json, options.product, keys, std::chrono::system_clock::now());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the installer would not accept this reply: ") + e.what());
    }
    if (info.fileUrl != description.fileUrl || info.fileSize != digests.fileSize ||
        info.blockSize != description.blockSize || info.fileSha1 != digests.fileSha1 ||
        info.servers != description.servers || info.blockHashes != digests.blockHashes) {
        throw std::logic_error("the installer reads this reply differently than it was written");
    }
}

// nginx tags a reply with its modification time in whole seconds and its
// size. A reply published over one of the same size within the same second
// would keep the old tag, and a cache revalidating with it would go on
// handing out the old reply: the new one's time is moved past the old one's.
void keepValidatorApart(const AtomicFile& reply, const fs::path& previous, std::size_t size) {
    struct stat old {};
    struct stat fresh {};
    if (stat(previous.c_str(), &old) != 0 || fstat(reply.fd(), &fresh) != 0) return;
    if (static_cast<std::size_t>(old.st_size) != size || fresh.st_mtim.tv_sec > old.st_mtim.tv_sec) return;
    const timespec times[2] = {{0, UTIME_OMIT}, {old.st_mtim.tv_sec + 1, 0}};
    if (futimens(reply.fd(), times) != 0) {
        throw std::runtime_error("cannot set the modification time of " + reply.temporaryPath().string() + ": " +
                                 std::strerror(errno));
    }
}

std::string fileNameOf(const std::string& fileUrl, const fs::path& installer) {
    std::size_t slash = fileUrl.find_last_of('/');
    std::string name = slash == std::string::npos ? fileUrl : fileUrl.substr(slash + 1);
    return name.empty() ? installer.filename().string() : name;
}

// The maximum an installer reads; a reply above it needs larger blocks.
void checkReplySize(const std::string& json, const Options& options) {
    if (json.size() <= kMaxDistributionReplyBytes) return;
    throw std::runtime_error("the reply would be " + std::to_string(json.size()) + " bytes; installers read at most " +
                             std::to_string(kMaxDistributionReplyBytes) + ": choose a --block-size above " +
                             std::to_string(options.blockSize) + " (fewer digests) or fewer servers");
}

// Describes, signs when asked, and checks the reply before anything is written.
std::string replyFor(ReplyDescription description, const FileDigests& digests, const Options& options,
                     const std::optional<ReplySecretKey>& key) {
    if (key) signReply(description, digests, options, *key);
    std::string json = distributionReplyJson(description, digests);
    checkReplySize(json, options);
    checkReplyReadsBack(json, description, digests, options, key);
    return json;
}

int run(const Options& options) {
    checkOptions(options);
    // The key is read first: a wrong key file fails before any hashing.
    std::optional<ReplySecretKey> key;
    if (!options.signingKey.empty()) key.emplace(ReplySecretKey::load(options.signingKey));
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    ReplyDescription description{options.version, options.fileUrl,
                                 fileNameOf(options.fileUrl, options.installer), options.servers,
                                 options.blockSize};
    try {
        jsonString(description.version);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("the --version ") + e.what());
    }
    if (options.blockSize > kLargeBlockSize) {
        std::cerr << "veltrano-publish: warning: blocks of " << options.blockSize
                  << " bytes make the installer hold twelve buffers of that size\n";
    }

    // The source is checked before anything is read or copied: a FIFO or a
    // device would never end, a file past the limit would be copied for
    // nothing.
    InputFile installer(options.installer, kMaxInstallerBytes,
                        "the installer handles files of at most 2,147,483,647 bytes");
    if (installer.size() == 0) {
        throw std::runtime_error(options.installer.string() + " is empty; there is nothing to download");
    }
    if (!options.output.empty() && installer.isSameFileAs(options.output)) {
        throw std::runtime_error("the --output " + options.output.string() + " is the installer " +
                                 options.installer.string() + " itself; write the reply to another file");
    }

    if (options.published.empty()) {
        FileDigests digests = hashInstallerFile(options.installer, options.blockSize, threads);
        std::string json = replyFor(description, digests, options, key);
        if (options.output.empty()) {
            std::cout << json << std::flush;
            if (!std::cout) throw std::runtime_error("cannot write the reply to standard output");
        } else {
            AtomicFile reply(options.output, 0644);
            reply.write(json);
            reply.commit();
        }
        return 0;
    }

    // Published: hash the copy that will be served, so the reply describes
    // exactly its bytes, and put the file in place before the reply names it.
    fs::path filePath = publishedFilePath(options.published, options.fileUrl);
    fs::path replyFile = replyPath(options.published, options.product);
    fs::create_directories(filePath.parent_path());
    fs::create_directories(replyFile.parent_path());
    AtomicFile copy(filePath, 0644);
    copy.copyFrom(installer);
    FileDigests digests = hashInstallerFile(copy.temporaryPath(), options.blockSize, threads);
    std::string json = replyFor(description, digests, options, key);
    copy.commit();
    AtomicFile reply(replyFile, 0644);
    reply.write(json);
    keepValidatorApart(reply, replyFile, json.size());
    reply.commit();
    if (!options.output.empty()) {
        AtomicFile extra(options.output, 0644);
        extra.write(json);
        extra.commit();
    }
    std::cout << replyFile.string() << '\n' << filePath.string() << '\n';
    return 0;
}

// The value of each of `names` given in args (each at most once); anything
// else is a usage error.
std::map<std::string, std::string> subcommandOptions(int argc, char** argv, const std::set<std::string>& names) {
    std::map<std::string, std::string> values;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!names.contains(arg)) throw UsageError("unknown argument " + arg);
        if (i + 1 == argc) throw UsageError(arg + " needs a value");
        if (!values.emplace(arg, argv[++i]).second) throw UsageError(arg + " is given twice");
    }
    return values;
}

int keygen(int argc, char** argv) {
    auto options = subcommandOptions(argc, argv, {"--secret-key"});
    if (!options.contains("--secret-key")) throw UsageError("keygen needs --secret-key FILE");
    const fs::path path = options["--secret-key"];
    const ReplySecretKey key = ReplySecretKey::generate();
    key.writeNew(path);
    std::cout << base64Text(key.publicKey()) << '\n' << std::flush;
    std::cerr << "veltrano-publish: wrote a new secret key to " << path.string()
              << "; build installers with -DVELTRANO_REPLY_KEYS set to the public key above\n";
    return 0;
}

int verify(int argc, char** argv) {
    auto options = subcommandOptions(argc, argv, {"--reply", "--key", "--product"});
    if (!options.contains("--reply")) throw UsageError("verify needs --reply FILE");
    if (!options.contains("--key")) throw UsageError("verify needs --key PUBLIC_KEY");
    std::vector<ReplyPublicKey> keys;
    try {
        keys = parseReplyKeys(options["--key"]);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--key: ") + e.what());
    }
    if (keys.empty()) throw UsageError("--key needs at least one public key");
    if (options.contains("--product") && !isProductCode(options["--product"])) {
        throw UsageError("product code \"" + options["--product"] + "\" is not made of a-z 0-9 _");
    }
    const std::string body = readWholeFile(options["--reply"], kMaxDistributionReplyBytes,
                                           "installers read replies of at most 1,048,576 bytes");
    const auto now = std::chrono::system_clock::now();
    std::string product = options.contains("--product") ? options["--product"] : "vs";
    if (!options.contains("--product")) {
        // Without a product, the one of the catalogue it was signed for.
        try {
            readDistributionReply(body, product, keys, now);
        } catch (const ReplyRefused& refused) {
            if (refused.check == ReplyRefused::Check::OtherProduct) product = refused.signedProduct;
        } catch (const std::exception&) {
            // readReply below says what is wrong.
        }
    }
    try {
        readReply(body, product, keys, now);
    } catch (const UnusableReply& e) {
        std::cout << "refused: " << e.what() << '\n';
        return 1;
    }
    const std::optional<std::string> expires = readReplyDocument(body).expires;
    std::cout << "accepted: signed for product \"" << product << "\" by " << (keys.size() == 1 ? "the key" : "one of the keys")
              << (expires ? ", valid until " + *expires : std::string(", without expiry")) << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
    }
    try {
        if (argc > 1 && std::strcmp(argv[1], "keygen") == 0) return keygen(argc - 2, argv + 2);
        if (argc > 1 && std::strcmp(argv[1], "verify") == 0) return verify(argc - 2, argv + 2);
        return run(parseOptions(argc, argv));
    } catch (const UsageError& e) {
        std::cerr << "veltrano-publish: " << e.what() << "\n\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "veltrano-publish: " << e.what() << '\n';
        return 1;
    }
}
