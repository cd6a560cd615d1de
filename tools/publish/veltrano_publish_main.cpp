// veltrano-publish: describes a product's installer file in the distribution
// reply the installer asks for (sizes, block digests, download servers), and
// optionally lays reply and file out in a folder that veltrano-serve or nginx
// serves, at once or staged until every mirror has the file (go-live). It
// signs replies with Ed25519 keys it makes (keygen), signs published replies
// again before they expire (renew), and checks a signed reply as an
// installer would (verify).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "publish/reply_history.h"
#include "publish/reply_publication.h"
#include "publish/reply_signing.h"

namespace fs = std::filesystem;
using namespace veltrano;
using namespace veltrano::tools;

namespace {

// Put together at each call, so that the default validity, the number of kept replies, the system
// products path and the product list in the help follow the constants and the catalogue. main
// calls it before any command has read its arguments, so the codes listed are those in force at
// program start, not those of a --products file given on the command line.
std::string usage() {
    return "Usage: veltrano-publish --installer FILE --version TEXT --server URL... --file-url PATH "
           "[OPTION...]\n"
           "  or:  veltrano-publish go-live --published DIR --product CODE [CHECK OPTION...]\n"
           "  or:  veltrano-publish renew --published DIR --signing-key FILE... [--product CODE...] "
           "[--valid-for DAYS]\n"
           "  or:  veltrano-publish renew --reply FILE --signing-key FILE... [--product CODE] [--valid-for "
           "DAYS]\n"
           "  or:  veltrano-publish rollback --published DIR --product CODE [--signing-key FILE...] "
           "[--no-check] [CHECK OPTION...]\n"
           "  or:  veltrano-publish keygen --secret-key FILE\n"
           "  or:  veltrano-publish public-key --secret-key FILE\n"
           "  or:  veltrano-publish verify --reply FILE --key PUBLIC_KEY [--product CODE]\n"
           "Writes the distribution reply for FILE: version, file url and name, size, the\n"
           "SHA-1 and SHA-256 of the whole file and of every block, and the download\n"
           "servers. The installer downloads SERVER + PATH for each server in turn.\n"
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
           "  --stage              with --published: the reply goes to DIR/staged/CODE.json,\n"
           "                       where no server serves it; go-live puts it in place\n"
           "  --force              with --published: replace a different file already at\n"
           "                       DIR/files/PATH (caches keep a file for a year at its\n"
           "                       address: publish a new version under a new PATH instead)\n"
           "  --product CODE       the product the reply answers (" +
           productCodeList() +
           ");\n"
           "                       needed with --published and --signing-key\n"
           "  --products FILE      the products file the installers were built from (default:\n"
           "                       " +
           std::string(kSystemProductsFile) +
           " when present, else the\n"
           "                       products of this build); every command takes it\n"
           "  --threads N          hashing threads (default: the number of processors)\n"
           "  --signing-key FILE   sign the reply with the secret key in FILE (from keygen),\n"
           "                       for installers built with its public key; repeat to sign\n"
           "                       with several keys (a key rotation)\n"
           "  --release-key FILE   also sign the release's own values (product, version, file,\n"
           "                       digests) with the secret key in FILE, for installers built\n"
           "                       with VELTRANO_RELEASE_KEYS; keep it offline: renew and\n"
           "                       go-live never need it and keep these signatures as they are\n"
           "  --valid-for DAYS     a signed reply expires DAYS days from now (default " +
           std::to_string(kDefaultValidDays) +
           ");\n"
           "                       installers built with keys refuse it afterwards\n"
           "  --help               show this text and exit\n"
           "  --version            alone: show the program's version and exit\n"
           "\n"
           "go-live checks every mirror of the reply staged for CODE with veltrano-check\n"
           "(beside this program) and, when all would serve an installer, puts the reply in\n"
           "place as DIR/replies/CODE.json. CHECK OPTIONs go to veltrano-check: --key\n"
           "PUBLIC_KEY, --ca-file FILE, --sample N, --timeout SECONDS.\n"
           "\n"
           "Every reply that goes live (--published without --stage, go-live) keeps the one\n"
           "it replaces in DIR/history/CODE/ (the last " +
           std::to_string(kKeptReplies) +
           "). rollback puts the newest kept\n"
           "reply back in place and drops it from the history (a second rollback goes one\n"
           "release further back). A signed reply that has expired meanwhile is signed\n"
           "again with --signing-key (valid for --valid-for DAYS). It is checked with\n"
           "veltrano-check as go-live checks (the CHECK OPTIONs, with the signing keys'\n"
           "public keys), unless --no-check. The reply it replaces is kept as\n"
           "DIR/history/CODE/rolled-back.json.\n"
           "\n"
           "renew signs published replies again with a new validity, without the installer\n"
           "file: every reply of DIR/replies (or those of the given products), or FILE. Only\n"
           "a reply that one of the signing keys (or a --key PUBLIC_KEY) signed before is\n"
           "renewed, whatever its expiry.\n"
           "\n"
           "keygen writes a new secret signing key to FILE (mode 0600; an existing file is\n"
           "never overwritten; a missing folder is made, mode 0700) and prints its public\n"
           "key, as the installer's build setting VELTRANO_REPLY_KEYS takes it. Keep FILE\n"
           "secret; it never appears in output.\n"
           "public-key prints the public key of the secret key in FILE.\n"
           "\n"
           "verify checks the signed reply in FILE as an installer built with PUBLIC_KEY\n"
           "(one key, or several separated by commas) checks it, for product CODE (default:\n"
           "the product it was signed for), and says why it would refuse it.\n"
           "\n"
           "Exit status: 0 done (verify: accepted), 1 failed (verify: refused; go-live: a\n"
           "mirror or the reply failed the check; renew: a reply was not renewed), 2 wrong\n"
           "arguments.\n";
}

// Sizes and offsets are signed 32-bit numbers in the installer.
constexpr std::uint64_t kMaxInstallerBytes = 2147483647;
// The wording that goes with kMaxDistributionReplyBytes at each bounded read of a reply below. The
// number is spelled out in the text, so it has to be changed together with that constant.
const char kReplyLimit[] = "installers read replies of at most 1,048,576 bytes";

// Takes what follows the last slash: "/files/setup.exe" gives "setup.exe", and a url without a
// slash is used whole. A url that ends in a slash, such as "/files/", leaves nothing, and the
// installer's own file name is used instead.
std::string fileNameOf(const std::string& fileUrl, const fs::path& installer) {
    std::size_t slash = fileUrl.find_last_of('/');
    std::string name = slash == std::string::npos ? fileUrl : fileUrl.substr(slash + 1);
    return name.empty() ? installer.filename().string() : name;
}

// Keeps the order of the options. The first file that cannot be loaded throws, and the keys
// already read are wiped as the vector goes away. An empty list gives an empty vector, which the
// callers take as "do not sign".
std::vector<ReplySecretKey> loadKeys(const std::vector<fs::path>& paths) {
    std::vector<ReplySecretKey> keys;
    // ReplySecretKey cannot be copied, so the vector takes each key, and moves its keys when it
    // grows, through the move constructor.
    for (const fs::path& path : paths) keys.push_back(ReplySecretKey::load(path));
    return keys;
}

// Describes, signs when asked, and checks the reply before anything is written.
std::string replyFor(ReplyDescription description, const FileDigests& digests, const PublishOptions& options,
                     const std::vector<ReplySecretKey>& keys,
                     const std::vector<ReplySecretKey>& releaseKeys) {
    // Only the public halves of the release keys are handed to the final check; the secret ones
    // are used for signRelease alone.
    std::vector<ReplyPublicKey> releasePublicKeys;
    for (const ReplySecretKey& key : releaseKeys) releasePublicKeys.push_back(key.publicKey());
    // The description was passed by value, so what signing writes into it, such as the expiry,
    // stays out of the caller's copy. The digests must be complete by now, because both signing
    // calls take them.
    if (!releaseKeys.empty()) signRelease(description, digests, options.product, releaseKeys);
    if (!keys.empty()) {
        signReply(description, digests, options.product, keys, options.validDays,
                  std::chrono::system_clock::now());
    }
    // The last step for every reply, signed or not. A throw here reaches publish before it commits
    // the copied file or writes the reply, so a reply that fails the check replaces nothing.
    return checkedReplyJson(description, digests, options.product, keys, releasePublicKeys);
}

// The file already at the file url: the same bytes are left as they are (a
// copy would change their entity tag and make caches fetch them again); a
// different file is replaced only with --force.
bool keepsPublishedFile(const InputFile& installer, const fs::path& filePath, const PublishOptions& options) {
    // True tells publish to hash the published file where it is; false tells it to copy the
    // installer there. A path that is still free is the plain case for a copy.
    if (!fs::exists(filePath)) return false;
    // Compared before --force is looked at, so that forcing the same bytes again still does not
    // rewrite the file.
    if (installer.hasSameBytesAs(InputFile(filePath))) return true;
    if (options.force) return false;
    throw std::runtime_error(filePath.string() +
                             " already holds a different file. Caches keep a file at its address for a year, "
                             "so installers behind them would get the old bytes and fail their digests: "
                             "publish the new file under "
                             "a new --file-url (or replace it with --force)");
}

// The go-live line for a staged reply: a signed reply is checked with the
// signing keys' public keys, as installers built with them check it, and an
// https mirror of a private authority needs its --ca-file (a placeholder).
std::string goLiveHint(const PublishOptions& options, const std::vector<ReplySecretKey>& keys) {
    // Names the same folder and product as this run, since go-live finds the staged reply by these
    // two alone.
    std::string line = "veltrano-publish go-live --published " + options.published.string() + " --product " +
                       options.product;
    // Gives each key an option of its own, as go-live takes --key repeatedly. An unsigned reply
    // adds none, and go-live then passes neither keys nor a product to veltrano-check.
    for (const ReplySecretKey& key : keys) line += " --key " + base64Text(key.publicKey());
    // One https server is enough for the hint, because go-live takes a single --ca-file for the
    // whole check.
    if (std::any_of(options.servers.begin(), options.servers.end(),
                    [](const std::string& server) { return server.starts_with("https://"); })) {
        line += " [--ca-file CA.pem, for a private authority]";
    }
    return line;
}

// Works in one of two ways. Without --published it hashes the installer where it is and writes
// only the reply. With it, the order is: file in place, replaced reply into the history, new reply
// in place. A failure at any step leaves as an exception, so 0 is the only value returned.
int publish(const PublishOptions& options) {
    // The keys are read first: a wrong key file fails before any hashing.
    const std::vector<ReplySecretKey> keys = loadKeys(options.signingKeys);
    // Kept apart from the signing keys all the way through replyFor: these sign the release's own
    // values, which do not change when the reply is renewed, while the others sign a reply that
    // expires.
    const std::vector<ReplySecretKey> releaseKeys = loadKeys(options.releaseKeys);
    // Zero stands for "not given". hardware_concurrency may itself return 0 when the number is not
    // known, so at least one thread is asked for.
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    ReplyDescription description{options.version, options.fileUrl,
                                 fileNameOf(options.fileUrl, options.installer), options.servers,
                                 options.blockSize};
    // jsonString is called for its exception alone and the result is dropped. A version text that
    // cannot be written as JSON is thus refused before a large file is hashed.
    try {
        jsonString(description.version);
    } catch (const std::invalid_argument& e) {
        // Thrown again as the same type, with the option's name in front so the user knows which
        // argument to correct.
        throw std::invalid_argument(std::string("the --version ") + e.what());
    }

    // The source is checked before anything is read or copied: a FIFO or a
    // device would never end, a file past the limit would be copied for
    // nothing.
    InputFile installer(options.installer, kMaxInstallerBytes,
                        "the installer handles files of at most 2,147,483,647 bytes");
    // The upper limit was given to InputFile above; the lower one is tested here. A file of 1 byte
    // is the smallest accepted.
    if (installer.size() == 0) {
        throw std::runtime_error(options.installer.string() + " is empty; there is nothing to download");
    }
    // Committing the reply under that name would replace the installer with the reply's JSON. The
    // files themselves are compared, before any hashing.
    if (!options.output.empty() && installer.isSameFileAs(options.output)) {
        throw std::runtime_error("the --output " + options.output.string() + " is the installer " +
                                 options.installer.string() + " itself; write the reply to another file");
    }

    // Nothing is copied on this path, so the digests are those of the source file as it is read
    // now.
    if (options.published.empty()) {
        FileDigests digests = hashInstallerFile(options.installer, options.blockSize, threads);
        std::string json = replyFor(description, digests, options, keys, releaseKeys);
        if (options.output.empty()) {
            // Output is buffered, so a full disk or a closed pipe may show only at the flush.
            // Without the test after it, the program would return 0 for a reply that was cut
            // short.
            std::cout << json << std::flush;
            if (!std::cout) throw std::runtime_error("cannot write the reply to standard output");
        } else {
            // The text goes to a temporary file first and gets the --output name at commit, so a
            // failed write does not leave half a reply under that name.
            AtomicFile reply(options.output, 0644);
            reply.write(json);
            reply.commit();
        }
        return 0;
    }

    // Published: hash the copy that will be served, so the reply describes
    // exactly its bytes, and put the file in place before the reply names it.
    const fs::path filePath = publishedFilePath(options.published, options.fileUrl);
    // The only difference in where the reply goes: DIR/staged/CODE.json or DIR/replies/CODE.json.
    // The installer file itself goes to its final place in both cases, since the mirrors need it
    // before go-live.
    const fs::path replyFile = options.stage ? stagedReplyPath(options.published, options.product)
                                             : replyPath(options.published, options.product);
    std::string json;
    // The published file already has the installer's bytes, so it is the one hashed and described,
    // and it is not touched.
    if (keepsPublishedFile(installer, filePath, options)) {
        json = replyFor(description, hashInstallerFile(filePath, options.blockSize, threads), options, keys,
                        releaseKeys);
    } else {
        // The file url may contain folders: for "/a/b/setup.exe" the folders a and b below
        // DIR/files are made when missing.
        fs::create_directories(filePath.parent_path());
        AtomicFile copy(filePath, 0644);
        copy.copyFrom(installer);
        // Hashes the temporary copy, before it has its public name. If hashing, signing or the
        // final check throws, commit is not reached and whatever stood at the file's address is
        // still there.
        json = replyFor(description, hashInstallerFile(copy.temporaryPath(), options.blockSize, threads),
                        options, keys, releaseKeys);
        // From here on the file can be served. It must come before writeReplyFile: a live reply
        // that names a file not yet in place would send installers to a missing download.
        copy.commit();
    }
    // Has to run before the next line overwrites the live reply, or there would be nothing left to
    // keep. A staged reply replaces no live one, so go-live does this step later.
    if (!options.stage) keepReplacedReply(options.published, options.product, json);
    writeReplyFile(replyFile, json);
    // An additional copy for the caller, written only once the reply is in place in the published
    // folder.
    if (!options.output.empty()) {
        AtomicFile extra(options.output, 0644);
        extra.write(json);
        extra.commit();
    }
    // Standard output carries just the two paths, one per line, for scripts to read; advice for a
    // person goes to standard error.
    std::cout << replyFile.string() << '\n' << filePath.string() << '\n';
    if (options.stage) {
        std::cerr << "veltrano-publish: staged; once every mirror serves "
                  << filesFolder(options.published).string()
                  << ", put the reply in place with: " << goLiveHint(options, keys) << '\n';
    }
    return 0;
}

// Shared by keygen and public-key, which both take nothing but the key file. In these tables the
// first flag says that an option takes a value, the second that it may be repeated.
constexpr OptionSpec kKeyFileOptions[] = {{"--secret-key", true}};
// Here --key is given once; several public keys go into that one value, separated by commas.
constexpr OptionSpec kVerifyOptions[] = {
    {"--reply", true}, {"--key", true}, {"--product", true}, kProductsOption};
// The repeatable options are read with args.values, the others with args.value. --published and
// --reply are both listed because renew works on one or the other and tests that itself.
constexpr OptionSpec kRenewOptions[] = {{"--published", true},
                                        {"--reply", true},
                                        {"--product", true, true},
                                        {"--signing-key", true, true},
                                        {"--valid-for", true},
                                        {"--key", true, true},
                                        kProductsOption};
// Takes one product at a time, unlike renew, since one staged reply is checked and put in place
// per run.
constexpr OptionSpec kGoLiveOptions[] = {{"--published", true}, {"--product", true}, {"--key", true, true},
                                         {"--ca-file", true},   {"--sample", true},  {"--timeout", true},
                                         kProductsOption};

// Returns the code so that it can wrap a value in place; verify and renew call it for the
// exception alone. It has to run after useProductsOption, because the codes known are those of the
// catalogue in use at that moment.
std::string checkedProduct(const std::string& code) {
    if (!isKnownProductCode(code)) throw UsageError(unknownProductMessage(code));
    return code;
}

// Public keys given as --key (repeated, or separated by commas).
std::vector<ReplyPublicKey> publicKeysOf(const std::vector<std::string>& texts) {
    // Collects the keys in the order given, from all the texts together, and keeps duplicates. No
    // texts give an empty list, which is fine for renew and rollback, where --key only adds to the
    // signing keys.
    std::vector<ReplyPublicKey> keys;
    for (const std::string& text : texts) {
        try {
            for (const ReplyPublicKey& key : parseReplyKeys(text)) keys.push_back(key);
        } catch (const std::invalid_argument& e) {
            // A malformed key is turned into a UsageError, so that it counts as a wrong argument
            // and not as a failed command.
            throw UsageError(std::string("--key: ") + e.what());
        }
    }
    return keys;
}

// Prints the public key only after the secret one is on disk, so a key shown to the user has a
// file behind it. When writeNew throws, for example because the file exists, nothing goes to
// standard output.
int keygen(std::span<const std::string> commandLine) {
    const Arguments args = parseArguments(commandLine, kKeyFileOptions, false);
    // args.value gives an optional that is dereferenced without a further test, so the presence of
    // a required option is settled first. The other commands follow the same pattern.
    if (!args.has("--secret-key")) throw UsageError("keygen needs --secret-key FILE");
    const fs::path path = *args.value("--secret-key");
    // A folder that is not there yet is made, for the user alone.
    for (const fs::path& folder : makeKeyFolders(path.parent_path()))
        std::cerr << "veltrano-publish: made the folder " << folder.string() << " (mode 0700)\n";
    const ReplySecretKey key = ReplySecretKey::generate();
    key.writeNew(path);
    // The key stands alone on standard output, ready to be captured. The flush puts it ahead of
    // the message below when both streams end in the same place.
    std::cout << base64Text(key.publicKey()) << '\n' << std::flush;
    std::cerr << "veltrano-publish: wrote a new secret key to " << path.string() << " (fingerprint "
              << keyFingerprint(key.publicKey())
              << "); build installers with -DVELTRANO_REPLY_KEYS set to the public key above\n";
    return 0;
}

// Derives the public key from the secret key file and prints it in the same form as keygen, so a
// public key that was mislaid can be had again without making a new pair.
int publicKey(std::span<const std::string> commandLine) {
    const Arguments args = parseArguments(commandLine, kKeyFileOptions, false);
    if (!args.has("--secret-key")) throw UsageError("public-key needs --secret-key FILE");
    const ReplySecretKey key = ReplySecretKey::load(*args.value("--secret-key"));
    std::cout << base64Text(key.publicKey()) << '\n' << std::flush;
    std::cerr << "veltrano-publish: fingerprint " << keyFingerprint(key.publicKey()) << '\n';
    return 0;
}

// Whether one of `keys` signed the reply for `product`, whatever its expiry
// says (missing, malformed or past).
bool signatureHolds(const std::string& body, std::string_view product,
                    const std::vector<ReplyPublicKey>& keys) {
    using Check = ReplyRefused::Check;
    // Runs the full reading of a reply and sorts its outcome into yes or no, so the signature
    // rules are kept in one place. Its callers make sure that `keys` holds at least one key.
    try {
        // The document read is dropped; all that matters is whether the call throws, and with
        // which check.
        readDistributionReply(body, product, keys, std::chrono::system_clock::now());
        return true;
    } catch (const ReplyRefused& refused) {
        // These refusals count as "signed". The list relies on readDistributionReply reporting
        // them only once the signature has been accepted: a check that can fail before that point
        // must not be added, or renew would sign unsigned text. MissingSha256 is included so that
        // replies without block SHA-256 digests can still be renewed; renewedReply warns about
        // them.
        return refused.check == Check::MissingExpiry || refused.check == Check::MalformedExpiry ||
               refused.check == Check::Expired || refused.check == Check::ExpiredBeforeBuild ||
               refused.check == Check::ClockWrong || refused.check == Check::MalformedIssued ||
               refused.check == Check::MissingSha256;
    } catch (const std::exception&) {
        // Anything else, such as text that cannot be read as a reply, is simply "not signed" and
        // does not stop signedProductOf from trying the next product.
        return false;
    }
}

// The product of the catalogue one of `keys` signed the reply for.
std::optional<std::string> signedProductOf(const std::string& body, const std::vector<ReplyPublicKey>& keys) {
    // The product is found by trial: the signature is tested for one code after another, in
    // catalogue order, and the first that holds is returned.
    for (const std::string& code : productCodes()) {
        if (signatureHolds(body, code, keys)) return code;
    }
    // Covers both a reply without a signature and one signed by other keys; the callers decide
    // what that means. renew stops, while verify goes on to find out the reason.
    return std::nullopt;
}

// A refusal is a result here, not a failure of the program: it goes to standard output with status
// 1. Other errors, such as a file that cannot be read, leave as exceptions.
int verify(std::span<const std::string> commandLine) {
    const Arguments args = parseArguments(commandLine, kVerifyOptions, false);
    useProductsOption(args);
    if (!args.has("--reply")) throw UsageError("verify needs --reply FILE");
    if (!args.has("--key")) throw UsageError("verify needs --key PUBLIC_KEY");
    const std::vector<ReplyPublicKey> keys = publicKeysOf({*args.value("--key")});
    // A value that parses to no key at all would leave nothing to check the signature against.
    if (keys.empty()) throw UsageError("--key needs at least one public key");
    const std::optional<std::string> named = args.value("--product");
    // Called for its exception only, so that a mistyped code is reported as a wrong argument and
    // not as a signature that does not match.
    if (named) checkedProduct(*named);
    const std::string body = readWholeFile(*args.value("--reply"), kMaxDistributionReplyBytes, kReplyLimit);
    // Without a product, the one of the catalogue it was signed for.
    const std::string product = named ? *named : signedProductOf(body, keys).value_or(productCodes().front());
    // When no product matched, the first of the catalogue stands in, so that readReply still runs
    // and can give its reason for the refusal.
    try {
        readReply(body, product, keys, std::chrono::system_clock::now());
    } catch (const UnusableReply& e) {
        std::cout << "refused: " << e.what() << '\n';
        return 1;
    }
    // Read a second time just for the text of the expiry; readReply has accepted the body by now.
    const std::optional<std::string> expires = readReplyDocument(body).expires;
    std::cout << "accepted: signed for product \"" << product << "\" by "
              << (keys.size() == 1 ? "the key" : "one of the keys") << ", valid until "
              << expires.value_or("?") << '\n';
    return 0;
}

// Signs one reply again with a new validity; it must have been signed by one
// of `trusted` before, so that renewing never signs what someone else wrote
// into the published folder.
std::string renewedReply(const std::string& body, const std::string& product,
                         const std::vector<ReplySecretKey>& keys, const std::vector<ReplyPublicKey>& trusted,
                         int32_t validDays, std::string& until) {
    // Recovers the description and the digests from the reply's own text, which is why renewing
    // needs no installer file. The result is returned and not written; the callers do that.
    PublishedReply reply = readPublishedReply(body);
    // The product counts as well as the key: a reply signed for one product but stored under
    // another's name is turned away, even when the right key signed it. An expired reply passes.
    if (!signatureHolds(body, product, trusted)) {
        throw std::runtime_error("it is not signed for \"" + product +
                                 "\" by any of the signing keys (or a --key): publish it again with "
                                 "--signing-key instead");
    }
    // A warning only: the reply is still signed and returned, because the missing digests cannot
    // be made without the file.
    if (reply.digests.blockSha256s.empty()) {
        std::cerr << "veltrano-publish: the reply for \"" << printable(product)
                  << "\" has no \"sha256-parts\": installers built with keys from this version on refuse it; "
                     "publish the file again to add them\n";
    }
    // The new validity runs from now and is not added to the old one: a reply valid for 30 days
    // and renewed for 30 on day 20 ends on day 50, not on day 60.
    signReply(reply.description, reply.digests, product, keys, validDays, std::chrono::system_clock::now());
    // signReply has just set the expiry, so the optional holds a value. The caller gets the text
    // for its message and uses it only after this function has returned.
    until = *reply.description.expires;
    // No release keys are passed, since renewing has none at hand; the reply signature is the one
    // that is made anew.
    return checkedReplyJson(reply.description, reply.digests, product, keys);
}

// Settles all arguments, keys and paths first, then renews the replies one at a time. A mistake in
// the command line therefore stops it before any reply has been rewritten.
int renew(std::span<const std::string> commandLine) {
    const Arguments args = parseArguments(commandLine, kRenewOptions, false);
    useProductsOption(args);
    // The two are equal when both options are given and when neither is, so this one test rejects
    // both cases.
    if (args.has("--published") == args.has("--reply"))
        throw UsageError("renew needs --published DIR or --reply FILE");
    if (!args.has("--signing-key")) throw UsageError("renew needs --signing-key FILE");
    std::vector<std::string> products = args.values("--product");
    // All codes are tested before the first reply is touched, so a typing error in the last one
    // does not leave the work half done.
    for (const std::string& code : products) checkedProduct(code);
    if (args.has("--reply") && products.size() > 1) throw UsageError("renew --reply takes one --product");
    // The value is held to 1 up to kMaxValidDays before it is narrowed to 32 bits.
    const int32_t validDays = args.has("--valid-for")
                                  ? static_cast<int32_t>(parseWholeNumber(
                                        "--valid-for", *args.value("--valid-for"), 1, kMaxValidDays))
                                  : kDefaultValidDays;
    std::vector<fs::path> keyPaths;
    for (const std::string& path : args.values("--signing-key")) keyPaths.emplace_back(path);
    const std::vector<ReplySecretKey> keys = loadKeys(keyPaths);
    // Replies signed by these keys may be renewed, but only the signing keys sign. This is what a
    // key rotation needs: with --key A and --signing-key B, a reply signed by A is accepted and
    // comes out signed by B.
    std::vector<ReplyPublicKey> trusted = publicKeysOf(args.values("--key"));
    for (const ReplySecretKey& key : keys) trusted.push_back(key.publicKey());

    // The replies to renew, each with its product.
    std::vector<std::pair<fs::path, std::string>> replies;
    if (args.has("--reply")) {
        const fs::path path = *args.value("--reply");
        std::string product = products.empty() ? std::string() : products.front();
        if (product.empty()) {
            // This read serves only to find the product. The loop below reads the file again, and
            // it is that text which is checked and signed.
            const std::optional<std::string> found =
                signedProductOf(readWholeFile(path, kMaxDistributionReplyBytes, kReplyLimit), trusted);
            if (!found) {
                throw std::runtime_error(path.string() +
                                         " is not signed for any product by the signing keys (or a --key)");
            }
            product = *found;
        }
        replies.emplace_back(path, product);
    } else {
        const fs::path published = *args.value("--published");
        if (products.empty()) {
            // A folder that cannot be opened sets the error and gives an empty range, so the loop
            // does not run. Without the test after the loop, that would look like a folder with no
            // replies in it.
            std::error_code error;
            for (const fs::directory_entry& entry : fs::directory_iterator(repliesFolder(published), error)) {
                const std::string name = entry.path().filename().string();
                // Skipped without a message, as such entries are not replies. A file called just
                // ".json" has no extension for std::filesystem, so it is left out here too and the
                // name below is longer than 5 characters.
                if (entry.path().extension() != ".json" || !entry.is_regular_file()) continue;
                // Drops ".json", which is 5 characters: a name of 9 characters leaves a code of 4.
                const std::string code = name.substr(0, name.size() - 5);
                if (isKnownProductCode(code)) {
                    replies.emplace_back(entry.path(), code);
                } else {
                    std::cerr << "veltrano-publish: " << entry.path().string() << ": not a product of "
                              << productSource() << "; left as it is\n";
                }
            }
            if (error)
                throw std::runtime_error("cannot read " + repliesFolder(published).string() + ": " +
                                         error.message());
            // The order of a directory listing is unspecified; sorting by path makes the output
            // the same from run to run.
            std::sort(replies.begin(), replies.end());
        } else {
            // Whether each file exists is not tested here. A missing one fails in the loop below
            // and is counted there, while the other products are still renewed.
            for (const std::string& code : products) replies.emplace_back(replyPath(published, code), code);
        }
        if (replies.empty())
            throw std::runtime_error("no replies to renew in " + repliesFolder(published).string());
    }

    // Each reply has a try block of its own, so one that fails is counted and the rest go on. With
    // three replies of which one fails, two are renewed and the exit status is 1.
    int failed = 0;
    for (const auto& [path, product] : replies) {
        try {
            const std::string body = readWholeFile(path, kMaxDistributionReplyBytes, kReplyLimit);
            // Tested before renewedReply, which would turn such a reply away for its missing
            // signature. It is not counted as failed, so a folder with one of these can still end
            // with status 0.
            if (readReplyDocument(body).messageError) {
                std::cout << "left " << path.string()
                          << ": it answers \"X-Message-Error\", which needs no signature\n";
                continue;
            }
            std::string until;
            // renewedReply has to return before writeReplyFile starts, so when it throws the
            // published reply stays as it was. It has also filled in `until` by the time the next
            // line prints it.
            writeReplyFile(path, renewedReply(body, product, keys, trusted, validDays, until));
            std::cout << "renewed " << path.string() << " for " << product << ", valid until " << until
                      << '\n';
        } catch (const std::exception& e) {
            ++failed;
            std::cerr << "veltrano-publish: not renewed: " << path.string() << ": " << printable(e.what())
                      << '\n';
        }
    }
    return failed == 0 ? 0 : 1;
}

// Runs a program with its arguments (no shell), sharing this one's standard
// output and error; its exit status, or 128 + the signal that ended it.
int runAndWait(const fs::path& program, const std::vector<std::string>& args) {
    // posix_spawn wants an array of pointers to writable characters that ends in a null pointer.
    // The strings behind them, `name` and `copies`, must stay alive and unchanged until the call
    // returns, so no element may be added to `copies` once its pointers are taken.
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The other program writes to the same standard output directly; text still buffered here
    // would otherwise appear after its lines.
    std::cout << std::flush;
    pid_t pid = 0;
    // posix_spawn returns the error number and does not set errno, hence strerror(error). The path
    // is used as given, without a search in PATH, and the null pointers mean default file actions
    // and attributes.
    if (int error = posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
        throw std::runtime_error("cannot run " + name + ": " + std::strerror(error));
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait; that is no failure, so it waits
    // again. Any other error ends the command.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + name + ": " + std::strerror(errno));
    }
    // A program that exits with 1 gives 1; one ended by signal 9 gives 128 + 9 = 137. Either way a
    // caller that tests for 0 sees that it did not pass.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// /proc/self/exe is Linux's link to the running program, so the folder found depends neither on
// the current directory nor on how the program was called.
fs::path veltranoCheckBeside() {
    const fs::path check = fs::read_symlink("/proc/self/exe").parent_path() / "veltrano-check";
    if (!fs::exists(check))
        throw std::runtime_error("cannot find veltrano-check beside this program (" + check.string() + ")");
    return check;
}

// The staged reply's whole-file digests against the published file: the
// installers check blocks alone, so a wrong "sha1" or "sha256" would
// otherwise go live unnoticed.
void checkWholeFileDigests(const std::string& body, const fs::path& published) {
    // The file to hash and the block size both come from the reply itself, so the comparison is
    // made with what this reply describes, whatever options it was published with.
    const PublishedReply reply = readPublishedReply(body);
    const fs::path file = publishedFilePath(published, reply.description.fileUrl);
    if (!fs::exists(file)) return;  // the mirrors alone hold it: veltrano-check judges them
    // Computes the block digests too, but only the two whole-file values are compared below.
    const FileDigests digests = hashInstallerFile(file, reply.description.blockSize,
                                                  std::max(1u, std::thread::hardware_concurrency()));
    if (digests.fileSha1 != reply.digests.fileSha1)
        throw std::runtime_error("not live: the staged reply's \"sha1\" is not that of " + file.string());
    // A reply may come without a "sha256" for the whole file, and then only "sha1" is compared.
    if (!reply.digests.fileSha256.empty() && digests.fileSha256 != reply.digests.fileSha256)
        throw std::runtime_error("not live: the staged reply's \"sha256\" is not that of " + file.string());
}

// Reads the staged reply once, checks it, has veltrano-check judge the mirrors, and only then
// touches the live reply. A failure in any of the checks throws before that point and leaves the
// staged reply where it is, so the command can be run again.
int goLive(std::span<const std::string> commandLine) {
    const Arguments args = parseArguments(commandLine, kGoLiveOptions, false);
    useProductsOption(args);
    if (!args.has("--published")) throw UsageError("go-live needs --published DIR");
    if (!args.has("--product")) throw UsageError("go-live needs --product CODE");
    const fs::path published = *args.value("--published");
    const std::string product = checkedProduct(*args.value("--product"));
    const fs::path staged = stagedReplyPath(published, product);
    if (!fs::exists(staged)) {
        throw std::runtime_error("no reply is staged for " + product + " (" + staged.string() +
                                 "): publish it with --stage first");
    }
    // This text in memory is what goes live at the end, not whatever the staged file holds by
    // then.
    const std::string body = readWholeFile(staged, kMaxDistributionReplyBytes, kReplyLimit);
    checkWholeFileDigests(body, published);

    // The mirror check is veltrano-check's, run as a program of its own: the
    // same check a publisher runs by hand.
    const fs::path check = veltranoCheckBeside();
    std::vector<std::string> checkArgs{"--reply", staged.string()};
    // The product goes along only with keys. Without any, veltrano-check gets neither, just as
    // goLiveHint suggests no key for an unsigned reply.
    if (args.has("--key")) {
        checkArgs.insert(checkArgs.end(), {"--product", product});
        for (const std::string& key : args.values("--key")) checkArgs.insert(checkArgs.end(), {"--key", key});
    }
    // Handed on unchanged, and only when given, so that veltrano-check keeps its own defaults.
    // --products is among them so that both programs know the same products.
    for (const char* option : {"--ca-file", "--sample", "--timeout", "--products"}) {
        if (args.has(option)) checkArgs.insert(checkArgs.end(), {option, *args.value(option)});
    }
    const int status = runAndWait(check, checkArgs);
    if (status != 0) {
        throw std::runtime_error("not live: veltrano-check did not pass the staged reply (exit status " +
                                 std::to_string(status) + "); the live reply is as it was");
    }
    // veltrano-check read the staged file itself, not `body`. If a new reply was staged during the
    // check, the two differ and nothing goes live.
    if (readWholeFile(staged, kMaxDistributionReplyBytes, kReplyLimit) != body) {
        throw std::runtime_error("not live: " + staged.string() + " changed while it was checked");
    }
    const fs::path live = replyPath(published, product);
    // The history is served first, because the next line overwrites the reply that has to be kept.
    keepReplacedReply(published, product, body);
    writeReplyFile(live, body);
    // Removed last: if writing the live reply fails, the staged one is still there for another
    // try.
    fs::remove(staged);
    std::cout << live.string() << '\n';
    return 0;
}

// --no-check is the one option here that takes no value. --signing-key and --key may be repeated,
// as for renew.
constexpr OptionSpec kRollbackOptions[] = {
    {"--published", true}, {"--product", true},   {"--signing-key", true, true},
    {"--valid-for", true}, {"--key", true, true}, {"--ca-file", true},
    {"--sample", true},    {"--timeout", true},   {"--no-check"},
    kProductsOption};

// Puts the newest kept reply of a product back in place of the live one. A
// signed reply that has expired meanwhile is signed again (an installer would
// refuse it); the result is checked as go-live checks a staged reply, and the
// kept copy is dropped once it is live again, so that a second rollback goes
// one release further back.
int rollback(std::span<const std::string> commandLine) {
    const Arguments args = parseArguments(commandLine, kRollbackOptions, false);
    useProductsOption(args);
    if (!args.has("--published")) throw UsageError("rollback needs --published DIR");
    if (!args.has("--product")) throw UsageError("rollback needs --product CODE");
    if (args.has("--no-check")) {
        // These would have no effect without the check, so they are refused and not silently
        // ignored. --key is not in the list: it also names keys whose replies may be signed again
        // further down.
        for (const char* option : {"--ca-file", "--sample", "--timeout"}) {
            if (args.has(option))
                throw UsageError(std::string(option) + " goes with the check; --no-check skips it");
        }
    }
    const fs::path published = *args.value("--published");
    const std::string product = checkedProduct(*args.value("--product"));
    const int32_t validDays = args.has("--valid-for")
                                  ? static_cast<int32_t>(parseWholeNumber(
                                        "--valid-for", *args.value("--valid-for"), 1, kMaxValidDays))
                                  : kDefaultValidDays;
    // Tested on the options alone, before it is known whether the kept reply has expired.
    if (args.has("--valid-for") && !args.has("--signing-key")) {
        throw UsageError("--valid-for needs --signing-key: it is the validity of a reply signed again");
    }
    std::vector<fs::path> keyPaths;
    for (const std::string& path : args.values("--signing-key")) keyPaths.emplace_back(path);
    // Loaded even if the kept reply turns out to be still valid, so a wrong key file stops the
    // command early. Their public halves are also used for the check by veltrano-check.
    const std::vector<ReplySecretKey> keys = loadKeys(keyPaths);

    const std::optional<fs::path> kept = newestKeptReply(published, product);
    if (!kept) {
        throw std::runtime_error("no earlier reply of " + product + " is kept in " +
                                 historyFolder(published, product).string() + "; nothing to roll back to");
    }
    // `body` may be replaced by a newly signed text below, while `document` goes on describing the
    // kept reply as it was read; the version in the final message comes from it.
    std::string body = readWholeFile(*kept, kMaxDistributionReplyBytes, kReplyLimit);
    const ReplyDocument document = readReplyDocument(body);
    // A reply can carry its signature in either of two fields, and one of them is enough.
    const bool isSigned = document.signature || document.signatures;
    const auto now = std::chrono::system_clock::now();
    // Stays empty when the reply has no expiry or one that cannot be parsed; for a signed reply
    // both are then treated as expired.
    const std::optional<std::chrono::sys_seconds> expires =
        document.expires ? parseRfc3339(*document.expires) : std::nullopt;
    // The exact second of expiry already counts as expired. An unsigned reply is left unsigned
    // even when keys are given, and a signed one that is still valid keeps its signatures and its
    // remaining time.
    if (isSigned && (!expires || *expires <= now)) {
        if (keys.empty()) {
            throw std::runtime_error(
                "the kept reply " + kept->string() + " expired " + document.expires.value_or("(no date)") +
                ": installers built with keys would refuse it; give --signing-key to sign "
                "it again");
        }
        // The same rule as in renew: a reply signed by an older key can be signed again with a new
        // one if the old public key is given as --key.
        std::vector<ReplyPublicKey> trusted = publicKeysOf(args.values("--key"));
        for (const ReplySecretKey& key : keys) trusted.push_back(key.publicKey());
        std::string until;
        // Throws when none of the trusted keys signed the kept reply. Nothing has been written by
        // then, so the live reply and the history are as before.
        body = renewedReply(body, product, keys, trusted, validDays, until);
        std::cerr << "veltrano-publish: the kept reply had expired; signed again, valid until " << until
                  << '\n';
    }

    if (!args.has("--no-check")) {
        // Checked where no server serves it, as a staged reply is.
        const fs::path candidate = stagedReplyPath(published, product + ".rollback");
        // The added ".rollback" gives the candidate a name of its own, so a new release that is
        // staged for the same product is not overwritten.
        writeReplyFile(candidate, body);
        std::vector<std::string> checkArgs;
        for (const char* option : {"--key", "--ca-file", "--sample", "--timeout", "--products"}) {
            // An option that was not given has no values, so the loop adds nothing for it and
            // needs no separate test.
            for (const std::string& value : args.values(option))
                checkArgs.insert(checkArgs.end(), {option, value});
        }
        // The signing keys' public halves count as keys too, so the product is passed when either
        // kind is present.
        if (args.has("--key") || !keys.empty()) checkArgs.insert(checkArgs.end(), {"--product", product});
        for (const ReplySecretKey& key : keys)
            checkArgs.insert(checkArgs.end(), {"--key", base64Text(key.publicKey())});
        checkArgs.insert(checkArgs.begin(), {"--reply", candidate.string()});
        int status = 0;
        try {
            status = runAndWait(veltranoCheckBeside(), checkArgs);
        } catch (...) {
            // The candidate is removed without a second exception, so the caller learns why the
            // check could not be run and not that a clean-up failed.
            std::error_code ignored;
            fs::remove(candidate, ignored);
            throw;
        }
        // Comes before the status is looked at, so the candidate goes away whether the check
        // passed or not.
        fs::remove(candidate);
        if (status != 0) {
            throw std::runtime_error("not rolled back: veltrano-check did not pass the kept reply " +
                                     kept->string() + " (exit status " + std::to_string(status) +
                                     "); the live reply is as it was");
        }
    }
    const fs::path live = replyPath(published, product);
    // The reply rolled back stays at hand, apart from the numbered history.
    if (fs::exists(live)) {
        // Each rollback overwrites this one file. Putting the reply into the numbered history
        // instead would make it the newest there, and a second rollback would bring it straight
        // back.
        AtomicFile aside(historyFolder(published, product) / "rolled-back.json", 0644);
        aside.copyFrom(live);
        aside.commit();
    }
    writeReplyFile(live, body);
    // Only after the live reply is written: in the other order a failed write would lose the kept
    // reply.
    fs::remove(*kept);
    std::cout << live.string() << '\n';
    // The count is taken after the removal above, so it tells how many further rollbacks are
    // possible.
    std::cerr << "veltrano-publish: " << product << " is back at version \"" << document.version.value_or("?")
              << "\"; " << keptReplyCount(published, product) << " earlier replies are still kept\n";
    return 0;
}

// A command word is recognised only as the first argument, and is cut off before the command
// parses the rest. Everything else, an empty command line included, is read as options for
// publish. The test for emptiness must stay in front of args[0], which may not be used on an empty
// span.
int run(const std::vector<std::string>& commandLine) {
    const std::span<const std::string> args(commandLine);
    if (!args.empty() && args[0] == "rollback") return rollback(args.subspan(1));
    if (!args.empty() && args[0] == "keygen") return keygen(args.subspan(1));
    if (!args.empty() && args[0] == "public-key") return publicKey(args.subspan(1));
    if (!args.empty() && args[0] == "verify") return verify(args.subspan(1));
    if (!args.empty() && args[0] == "renew") return renew(args.subspan(1));
    if (!args.empty() && args[0] == "go-live") return goLive(args.subspan(1));
    return publish(readPublishOptions(parseArguments(args, publishOptionSpecs(), false)));
}

}  // namespace

// The status that run returns is 0 or 1 as the command decides; errors leave run as exceptions and
// are left to runProgram.
int main(int argc, char** argv) { return runProgram({"veltrano-publish", usage()}, argc, argv, run); }
