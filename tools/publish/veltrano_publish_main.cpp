// veltrano-publish: describes a product's installer file in the distribution
// reply the installer asks for (sizes, block digests, download servers), and
// optionally lays reply and file out in a folder that veltrano-serve or nginx
// serves. It signs replies with an Ed25519 key it makes (keygen), and checks
// a signed reply as an installer would (verify).

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/command_line.h"
#include "common/input_file.h"
#include "common/json_text.h"
#include "common/printable.h"
#include "common/product_codes.h"
#include "common/published_layout.h"
#include "common/reply_reader.h"
#include "exchange/distribution_info.h"
#include "exchange/utc_time.h"
#include "publish/distribution_reply_writer.h"
#include "publish/publish_options.h"
#include "publish/reply_signing.h"

namespace fs = std::filesystem;
using namespace veltrano;
using namespace veltrano::tools;

namespace {

std::string usage() {
    return "Usage: veltrano-publish --installer FILE --version TEXT --server URL... --file-url PATH [OPTION...]\n"
           "  or:  veltrano-publish keygen --secret-key FILE\n"
           "  or:  veltrano-publish verify --reply FILE --key PUBLIC_KEY [--product CODE]\n"
           "Writes the distribution reply for FILE: version, file url and name, size, the\n"
           "SHA-1 of the whole file and of every block, and the download servers. The\n"
           "installer downloads SERVER + PATH for each server in turn.\n"
           "\n"
           "Options:\n"
           "  --installer FILE     the product's installer file (1 byte to 2,147,483,647 bytes)\n"
           "  --version TEXT       version text the installer shows (UTF-8)\n"
           "  --server URL         base address of a download server, e.g. http://127.0.0.1:8080\n"
           "                       (repeat for more servers, tried in the given order)\n"
           "  --file-url PATH      the file's path on the servers, starting with '/'\n"
           "  --block-size BYTES   bytes per digested block (default 1048576)\n"
           "  --output FILE        write the reply there (default: standard output)\n"
           "  --published DIR      also publish into DIR: the reply as DIR/replies/CODE.json\n"
           "                       and a copy of FILE as DIR/files/PATH\n"
           "  --product CODE       the product the reply answers (" + productCodeList() + ");\n"
           "                       needed with --published and --signing-key\n"
           "  --threads N          hashing threads (default: the number of processors)\n"
           "  --signing-key FILE   sign the reply with the secret key in FILE (from keygen),\n"
           "                       for installers built with its public key\n"
           "  --valid-for DAYS     with --signing-key: the reply expires DAYS days from now\n"
           "                       (\"expires\"); such installers refuse it afterwards\n"
           "  --help               show this text and exit\n"
           "  --version            alone: show the program's version and exit\n"
           "\n"
           "keygen writes a new secret signing key to FILE (mode 0600; an existing file is\n"
           "never overwritten) and prints its public key, as the installer's build setting\n"
           "VELTRANO_REPLY_KEYS takes it. Keep FILE secret; it never appears in output.\n"
           "\n"
           "verify checks the signed reply in FILE as an installer built with PUBLIC_KEY\n"
           "(one key, or several separated by commas) checks it, for product CODE (default:\n"
           "the product it was signed for), and says why it would refuse it.\n"
           "\n"
           "Exit status: 0 done (verify: accepted), 1 failed (verify: refused), 2 wrong\n"
           "arguments.\n";
}

// Sizes and offsets are signed 32-bit numbers in the installer.
constexpr std::uint64_t kMaxInstallerBytes = 2147483647;

// Signs the reply for the product; a reply that expires gets its expiry first,
// as the signature covers it.
void signReply(ReplyDescription& description, const FileDigests& digests, const PublishOptions& options,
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
                         const PublishOptions& options, const std::optional<ReplySecretKey>& key) {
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
void checkReplySize(const std::string& json, const PublishOptions& options) {
    if (json.size() <= kMaxDistributionReplyBytes) return;
    throw std::runtime_error("the reply would be " + std::to_string(json.size()) + " bytes; installers read at most " +
                             std::to_string(kMaxDistributionReplyBytes) + ": choose a --block-size above " +
                             std::to_string(options.blockSize) + " (fewer digests) or fewer servers");
}

// Describes, signs when asked, and checks the reply before anything is written.
std::string replyFor(ReplyDescription description, const FileDigests& digests, const PublishOptions& options,
                     const std::optional<ReplySecretKey>& key) {
    if (key) signReply(description, digests, options, *key);
    std::string json = distributionReplyJson(description, digests);
    checkReplySize(json, options);
    checkReplyReadsBack(json, description, digests, options, key);
    return json;
}

int publish(const PublishOptions& options) {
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

constexpr OptionSpec kKeygenOptions[] = {{"--secret-key", true}};
constexpr OptionSpec kVerifyOptions[] = {{"--reply", true}, {"--key", true}, {"--product", true}};

int keygen(std::span<const std::string> commandLine) {
    const Arguments args = parseArguments(commandLine, kKeygenOptions, false);
    if (!args.has("--secret-key")) throw UsageError("keygen needs --secret-key FILE");
    const fs::path path = *args.value("--secret-key");
    const ReplySecretKey key = ReplySecretKey::generate();
    key.writeNew(path);
    std::cout << base64Text(key.publicKey()) << '\n' << std::flush;
    std::cerr << "veltrano-publish: wrote a new secret key to " << path.string()
              << "; build installers with -DVELTRANO_REPLY_KEYS set to the public key above\n";
    return 0;
}

int verify(std::span<const std::string> commandLine) {
    const Arguments args = parseArguments(commandLine, kVerifyOptions, false);
    if (!args.has("--reply")) throw UsageError("verify needs --reply FILE");
    if (!args.has("--key")) throw UsageError("verify needs --key PUBLIC_KEY");
    std::vector<ReplyPublicKey> keys;
    try {
        keys = parseReplyKeys(*args.value("--key"));
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--key: ") + e.what());
    }
    if (keys.empty()) throw UsageError("--key needs at least one public key");
    const std::optional<std::string> named = args.value("--product");
    if (named && !isKnownProductCode(*named)) {
        throw UsageError("unknown product code \"" + printable(*named) + "\" (" + productCodeList() + ")");
    }
    const std::string body = readWholeFile(*args.value("--reply"), kMaxDistributionReplyBytes,
                                           "installers read replies of at most 1,048,576 bytes");
    const auto now = std::chrono::system_clock::now();
    std::string product = named.value_or("vs");
    if (!named) {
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

int run(const std::vector<std::string>& commandLine) {
    const std::span<const std::string> args(commandLine);
    if (!args.empty() && args[0] == "keygen") return keygen(args.subspan(1));
    if (!args.empty() && args[0] == "verify") return verify(args.subspan(1));
    return publish(readPublishOptions(parseArguments(args, publishOptionSpecs(), false)));
}

}  // namespace

int main(int argc, char** argv) { return runProgram({"veltrano-publish", usage()}, argc, argv, run); }
