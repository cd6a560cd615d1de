// veltrano-tag: stamps the payload tag that personalises a copy of the
// installer for a partner, alone or in batches, and reads it back the way the
// installer does.

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/payload_tag.h"
#include "common/atomic_file.h"
#include "common/command_line.h"
#include "common/input_file.h"
#include "common/printable.h"
#include "common/product_codes.h"
#include "tag/partner_table.h"
#include "tag/payload_stamp.h"
#include "tag/tag_acceptance.h"

namespace fs = std::filesystem;
using namespace veltrano;
using namespace veltrano::tools;

namespace {

std::string usage() {
    return "Usage: veltrano-tag stamp [--replace] [--force] INSTALLER OUTPUT NAME=VALUE...\n"
           "  or:  veltrano-tag batch [--replace] [--force] [--base NAME] INSTALLER TABLE.csv OUTPUT_DIR\n"
           "  or:  veltrano-tag read FILE [KEY]\n"
           "Tags copies of the Veltrano Installer for partners: each copy carries the\n"
           "payload tag \"PayloadInfo:NAME=VALUE;...\" at its end, which the installer\n"
           "reads from its last 400 bytes.\n"
           "\n"
           "Commands:\n"
           "  stamp   write a copy of INSTALLER to OUTPUT with the tag of the given\n"
           "          entries, e.g. veltrano-tag stamp VeltranoInstaller.exe out.exe\n"
           "          partnerId=p100 programId=vs vid=7\n"
           "  batch   one copy per row of TABLE.csv (partnerId,programId,vid[,subalias];\n"
           "          a header row is optional) in OUTPUT_DIR, named NAME+SUBALIAS.exe\n"
           "          (NAME.exe without a subalias)\n"
           "  read    print KEY's value as the installer reads it, or vid, partnerId\n"
           "          and programId\n"
           "\n"
           "Options:\n"
           "  --replace    swap a tag INSTALLER already carries (otherwise refused)\n"
           "  --force      stamp a tag no installer would act on as meant, or a file that\n"
           "               is no executable (otherwise refused)\n"
           "  --base NAME  the copies' name in front of the '+' (default: INSTALLER's\n"
           "               file name without \".exe\")\n"
           "  --products FILE  the products file the installers were built from\n"
           "               (default: " +
           std::string(kSystemProductsFile) +
           " when present, else the\n"
           "               products of this build)\n"
           "  --help       show this text and exit\n"
           "  --version    show the program's version and exit\n"
           "\n"
           "The installer reads vid, partnerId and programId (names as written, case\n"
           "matters); programId is one of the product codes " +
           productCodeList() +
           ".\n"
           "A tag without programId, with another code (also in capitals), or with\n"
           "another name is refused, and so is an INSTALLER that is neither a Windows (PE)\n"
           "nor a Linux (ELF) executable, unless --force.\n"
           "Values are UTF-8 text without ';' or NUL; the whole tag must fit the last\n"
           "400 bytes, the part of the file the installer searches. Outputs are written\n"
           "atomically and keep INSTALLER's permissions; an output that is INSTALLER\n"
           "itself (or TABLE.csv) is refused, and so are two copies whose names differ\n"
           "only in case, as they would be one file on Windows.\n"
           "\n"
           "Only regular files are read: INSTALLER up to 256 MiB, TABLE.csv up to 64 MiB.\n"
           "\n"
           "A signed Windows executable gets the tag inside its Authenticode signature,\n"
           "as an unauthenticated attribute that ends the file, so the signature stays\n"
           "valid, also where Windows checks the certificate padding; one with data\n"
           "appended after its certificate table, or with inconsistent headers, is refused.\n"
           "\n"
           "Exit status: 0 done, 1 refused or failed (nothing written for a refused\n"
           "batch), 2 wrong arguments.\n";
}

// A web installer is a few megabytes; nothing near this is one, and each
// copy is made in memory.
constexpr std::uint64_t kMaxInstallerBytes = 256 << 20;
// The figure is written out by hand from kMaxInstallerBytes (256 << 20 = 268,435,456), so the two
// must change together.
const char kInstallerLimit[] = "veltrano-tag reads installers of at most 268,435,456 bytes (256 MiB)";
// About a million partner rows.
constexpr std::uint64_t kMaxTableBytes = 64 << 20;
const char kTableLimit[] = "veltrano-tag reads partner tables of at most 67,108,864 bytes (64 MiB)";

constexpr OptionSpec kOptions[] = {{"--replace"}, {"--force"}, {"--base", true}, kProductsOption};
// Goes only on refusals that --force lifts. Errors from stampPayloadTag() do not get it, because
// the flag never reaches that function.
const char kForceHint[] = " (--force stamps it all the same)";

// The command line after run() has checked it. `positional` no longer holds the command name, and
// an empty `base` means the name is taken from the installer.
struct TagArguments {
    bool replace = false;
    bool force = false;
    std::string base;
    std::vector<std::string> positional;
};

void writeCopy(const std::string& bytes, const fs::path& output, mode_t mode) {
    AtomicFile file(output, mode);
    file.write(bytes);
    // Comes after the whole write, so a write that throws never reaches the commit.
    file.commit();
}

// Writing a copy over the file it is made from would lose the untagged
// master (and a table over itself the batch).
void refuseToOverwrite(const InputFile& input, const fs::path& output, const std::string& what) {
    if (input.isSameFileAs(output)) {
        throw std::runtime_error("the output " + output.string() + " is the " + what + " " +
                                 input.path().string() + " itself; write the copy to another file");
    }
}

// A copy of anything but a program would not run on the partner's machine.
void refuseNonExecutable(const InputFile& installer, const std::string& bytes, bool force) {
    if (force || isExecutableImage(bytes)) return;
    throw std::runtime_error(
        installer.path().string() +
        " is neither a Windows (PE) nor a Linux (ELF) executable; a copy of it would not run" + kForceHint);
}

int stamp(const TagArguments& args) {
    if (args.positional.size() < 3) {
        throw UsageError("stamp needs INSTALLER, OUTPUT and at least one NAME=VALUE");
    }
    fs::path output = args.positional[1];
    std::vector<TagEntry> entries;
    for (std::size_t i = 2; i < args.positional.size(); ++i)
        entries.push_back(parseTagEntry(args.positional[i]));
    // The entries are judged before the installer is opened, so a mistyped name or code is
    // reported without reading a large file.
    if (const auto problem = tagProblem(entries); problem && !args.force)
        throw std::runtime_error(*problem + kForceHint);
    InputFile installer(args.positional[0], kMaxInstallerBytes, kInstallerLimit);
    // Checked before the contents are read, and well before writeCopy() could replace the only
    // untagged installer.
    refuseToOverwrite(installer, output, "installer");
    const std::string original = installer.readAll();
    refuseNonExecutable(installer, original, args.force);
    std::string stamped = stampPayloadTag(original, entries, args.replace);
    writeCopy(stamped, output, installer.permissions());
    return 0;
}

std::string defaultBase(const fs::path& installer) {
    std::string name = installer.filename().string();
    // A file named just ".exe" keeps its name, since cutting the suffix would leave an empty base.
    // "Setup.EXE" becomes "Setup".
    if (name.size() > 4) {
        std::string suffix = name.substr(name.size() - 4);
        for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (suffix == ".exe") name.resize(name.size() - 4);
    }
    return name;
}

struct PlannedCopy {
    // Points into the vector given to planCopies(), which must outlive the plan and must not be
    // resized while it is in use.
    const PartnerRow* row;
    std::string name;
};

// Names every row's copy, refusing two rows that make one file (on Windows
// too, where names differ only in case) and a copy that would land on the
// installer or the table.
std::vector<PlannedCopy> planCopies(const std::vector<PartnerRow>& rows, const std::string& base,
                                    const fs::path& outputDir, const InputFile& installer,
                                    const InputFile& table) {
    std::vector<PlannedCopy> copies;
    std::map<std::u16string, const PlannedCopy*> byKey;
    // Needed for correctness, not only speed: byKey stores pointers to elements of `copies`, and a
    // reallocation during the loop would leave them dangling.
    copies.reserve(rows.size());
    for (const PartnerRow& row : rows) {
        std::string where = table.path().string() + ": line " + std::to_string(row.line) + ": ";
        try {
            copies.push_back({&row, copyFileName(base, row.subalias)});
            const PlannedCopy& copy = copies.back();
            // emplace() leaves an existing entry alone, so on a clash `it` leads to the earlier
            // row's copy, whose name and line the messages below quote.
            auto [it, fresh] = byKey.emplace(windowsNameKey(copy.name), &copy);
            // Identical names and names that differ only in case get separate messages. With base
            // "Setup", the subaliases "shop" and "Shop" make Setup+shop.exe and Setup+Shop.exe,
            // which reach the second one.
            if (!fresh && it->second->name == copy.name) {
                throw std::invalid_argument("the copy " + copy.name + " is already made for line " +
                                            std::to_string(it->second->row->line) +
                                            "; give each row its own subalias");
            }
            if (!fresh) {
                throw std::invalid_argument("the copy " + copy.name + " and the copy " + it->second->name +
                                            " of line " + std::to_string(it->second->row->line) +
                                            " differ only in case, which makes them one file on Windows; "
                                            "give each row its own subalias");
            }
            refuseToOverwrite(installer, outputDir / copy.name, "installer");
            refuseToOverwrite(table, outputDir / copy.name, "partner table");
        } catch (const std::exception& e) {
            throw std::runtime_error(where + e.what());
        }
    }
    return copies;
}

std::vector<TagEntry> entriesOf(const PartnerRow& row) {
    // The order here is the order in the tag: p100, vs and 7 give
    // "PayloadInfo:partnerId=p100;programId=vs;vid=7;". The subalias goes into the file name only.
    return {{"partnerId", row.partnerId}, {"programId", row.programId}, {"vid", row.vid}};
}

int batch(const TagArguments& args) {
    if (args.positional.size() != 3) throw UsageError("batch needs INSTALLER, TABLE.csv and OUTPUT_DIR");
    fs::path outputDir = args.positional[2];
    InputFile installer(args.positional[0], kMaxInstallerBytes, kInstallerLimit);
    InputFile table(args.positional[1], kMaxTableBytes, kTableLimit);
    std::string base = args.base.empty() ? defaultBase(installer.path()) : args.base;

    std::vector<PartnerRow> rows;
    try {
        rows = parsePartnerTable(table.readAll());
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(table.path().string() + ": " + e.what());
    }
    for (const PartnerRow& row : rows) {
        if (const auto problem = programIdProblem(row.programId); problem && !args.force) {
            throw std::runtime_error(table.path().string() + ": line " + std::to_string(row.line) + ": " +
                                     *problem + kForceHint);
        }
    }
    const std::string original = installer.readAll();
    refuseNonExecutable(installer, original, args.force);
    const std::vector<PlannedCopy> copies = planCopies(rows, base, outputDir, installer, table);

    // Every copy is made once before the first is written, so a bad row
    // leaves no half-made batch behind; only one copy is held at a time.
    for (const PlannedCopy& copy : copies) {
        try {
            stampPayloadTag(original, entriesOf(*copy.row), args.replace);
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(table.path().string() + ": line " + std::to_string(copy.row->line) +
                                     ": " + e.what());
        }
    }
    fs::create_directories(outputDir);
    for (const PlannedCopy& copy : copies) {
        writeCopy(stampPayloadTag(original, entriesOf(*copy.row), args.replace), outputDir / copy.name,
                  installer.permissions());
        std::cout << (outputDir / copy.name).string() << '\n';
    }
    return 0;
}

int readTag(const TagArguments& args) {
    if (args.positional.empty() || args.positional.size() > 2)
        throw UsageError("read needs FILE and maybe KEY");
    // The last window of the file, as the installer searches it.
    InputFile file(args.positional[0]);
    const std::string window = file.readTail(kPayloadWindowSize);
    if (findMarkerInWindow(window) == std::string::npos) {
        throw std::runtime_error(file.path().string() + " carries no payload tag in its last " +
                                 std::to_string(kPayloadWindowSize) + " bytes");
    }
    if (args.positional.size() == 2) {
        std::cout << parsePayloadValue(window, args.positional[1]) << '\n';
    } else {
        for (const char* key : {"vid", "partnerId", "programId"}) {
            std::cout << key << '=' << parsePayloadValue(window, key) << '\n';
        }
    }
    return 0;
}

int run(const std::vector<std::string>& commandLine) {
    const Arguments parsed = parseArguments(commandLine, kOptions, true);
    if (parsed.positional().empty()) throw UsageError("no command given");
    const std::string command = parsed.positional().front();
    if (command == "help") throw HelpRequest{};
    useProductsOption(parsed);
    TagArguments args;
    args.replace = parsed.has("--replace");
    args.force = parsed.has("--force");
    args.base = parsed.value("--base").value_or("");
    args.positional.assign(parsed.positional().begin() + 1, parsed.positional().end());
    if (parsed.has("--base") && command != "batch") throw UsageError("--base goes with batch");
    if ((args.replace || args.force) && command == "read") {
        throw UsageError(std::string(args.replace ? "--replace" : "--force") + " goes with stamp and batch");
    }
    if (command == "stamp") return stamp(args);
    if (command == "batch") return batch(args);
    if (command == "read") return readTag(args);
    throw UsageError("unknown command \"" + printable(command) + "\"");
}

}  // namespace

int main(int argc, char** argv) { return runProgram({"veltrano-tag", usage()}, argc, argv, run); }
