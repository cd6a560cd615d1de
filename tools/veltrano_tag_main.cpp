// veltrano-tag: stamps the payload tag that personalises a copy of the
// installer for a partner, alone or in batches, and reads it back the way the
// installer does.

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/payload_tag.h"
#include "atomic_file.h"
#include "partner_table.h"
#include "payload_stamp.h"

namespace fs = std::filesystem;
using namespace veltrano;
using namespace veltrano::tools;

namespace {

// Printed on standard output when help is asked for (exit 0), and on standard error below the
// message of a UsageError (exit 2).
const char kUsage[] =
    "Usage:\n"
    "  veltrano-tag stamp [--replace] INSTALLER OUTPUT NAME=VALUE...\n"
    "      Writes a copy of INSTALLER to OUTPUT with the payload tag\n"
    "      \"PayloadInfo:NAME=VALUE;...\" appended, e.g.\n"
    "      veltrano-tag stamp VeltranoInstaller.exe out.exe partnerId=p100 programId=vs vid=7\n"
    "  veltrano-tag batch [--replace] [--base NAME] INSTALLER TABLE.csv OUTPUT_DIR\n"
    "      One copy per row of TABLE.csv (partnerId,programId,vid[,subalias]; a header\n"
    "      row is optional), named NAME+SUBALIAS.exe (NAME.exe without a subalias).\n"
    "      NAME defaults to INSTALLER's file name without \".exe\".\n"
    "  veltrano-tag read FILE [KEY]\n"
    "      Prints KEY's value as the installer reads it, or vid, partnerId and programId.\n"
    "\n"
    "Options:\n"
    "  --replace   swap a tag INSTALLER already carries (otherwise refused)\n"
    "  --help      this text\n"
    "\n"
    "Values are UTF-8 text without ';' or NUL; the whole tag must fit the last\n"
    "400 bytes, the part of the file the installer searches. Outputs are written\n"
    "atomically and keep INSTALLER's permissions.\n"
    "\n"
    "A signed Windows executable gets the tag at the end of its signature's\n"
    "certificate table, so the Authenticode signature stays valid; one with data\n"
    "appended after that table, or with inconsistent headers, is refused.\n";

// Marks a mistake in the command line itself. main catches it before std::exception, which it also
// derives from, and adds the usage text and exit code 2; other failures give the message alone and
// exit code 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command line after the command word. An empty `base` means no --base was given, and batch()
// then takes the name from the installer.
struct Arguments {
    bool replace = false;
    std::string base;
    std::vector<std::string> positional;
};

// Options and positional arguments may be mixed in any order. `first` is the index after the
// command word, so main passes 2.
Arguments parseArguments(int argc, char** argv, int first) {
    Arguments args;
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // After "--" all arguments are positional, which lets a file name start with two dashes. A
        // second "--" is then positional too.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg == "--replace") {
            args.replace = true;
        } else if (!optionsEnded && arg == "--base") {
            // Steps onto the value, so the loop doesn't see it as an argument of its own. The
            // value is taken as it is, even if it starts with dashes.
            if (++i == argc) throw UsageError("--base needs a value");
            args.base = argv[i];
        } else if (!optionsEnded && arg.size() > 1 && arg.rfind("--", 0) == 0) {
            // Only a leading "--" makes an unknown option; an argument such as "-x" falls through
            // to the positional ones.
            throw UsageError("unknown option " + arg);
        } else {
            args.positional.push_back(arg);
        }
    }
    return args;
}

// commit() comes last, so an exception from write() leaves the new contents uncommitted.
void writeCopy(const std::string& bytes, const fs::path& output, mode_t mode) {
    AtomicFile file(output, mode);
    file.write(bytes);
    file.commit();
}

// Entries are parsed, the installer read and the tag applied in memory before the output is
// touched, so a failure in any of these steps writes nothing.
int stamp(const Arguments& args) {
    if (args.positional.size() < 3)
        throw UsageError("stamp needs INSTALLER, OUTPUT and at least one NAME=VALUE");
    fs::path installer = args.positional[0];
    fs::path output = args.positional[1];
    std::vector<TagEntry> entries;
    // Positions 0 and 1 are the two files. With "in.exe out.exe partnerId=p100 vid=7" the loop
    // parses positions 2 and 3, and the entries keep the order given.
    for (std::size_t i = 2; i < args.positional.size(); ++i)
        entries.push_back(parseTagEntry(args.positional[i]));
    std::string stamped = stampPayloadTag(readWholeFile(installer), entries, args.replace);
    writeCopy(stamped, output, permissionsOf(installer));
    return 0;
}

// The suffix is compared in lower case, so "Setup.EXE" gives "Setup". A name of four characters or
// fewer is kept whole, so ".exe" never becomes an empty base.
std::string defaultBase(const fs::path& installer) {
    std::string name = installer.filename().string();
    if (name.size() > 4) {
        std::string suffix = name.substr(name.size() - 4);
        // std::tolower is undefined for negative values other than EOF, so bytes above 127 must
        // pass through unsigned char first.
        for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (suffix == ".exe") name.resize(name.size() - 4);
    }
    return name;
}

int batch(const Arguments& args) {
    if (args.positional.size() != 3) throw UsageError("batch needs INSTALLER, TABLE.csv and OUTPUT_DIR");
    fs::path installer = args.positional[0];
    fs::path table = args.positional[1];
    fs::path outputDir = args.positional[2];
    std::string base = args.base.empty() ? defaultBase(installer) : args.base;

    std::vector<PartnerRow> rows;
    try {
        rows = parsePartnerTable(readWholeFile(table));
    } catch (const std::invalid_argument& e) {
        // Adds the table's path to the parser's message; as a runtime_error it ends in main with
        // exit code 1 and no usage text.
        throw std::runtime_error(table.string() + ": " + e.what());
    }
    std::string original = readWholeFile(installer);
    mode_t mode = permissionsOf(installer);

    // Everything is checked before the first copy is written, so a bad row
    // leaves no half-made batch behind.
    struct Copy {
        std::string name;
        std::string bytes;
    };
    // Holds the finished bytes of each copy until all rows have passed, so memory use grows with
    // the number of rows times the installer's size.
    std::vector<Copy> copies;
    std::map<std::string, int> lineOfName;
    for (const PartnerRow& row : rows) {
        std::string where = table.string() + ": line " + std::to_string(row.line) + ": ";
        try {
            std::string name = copyFileName(base, row.subalias);
            auto [it, fresh] = lineOfName.emplace(name, row.line);
            if (!fresh) {
                throw std::invalid_argument("the copy " + name + " is already made for line " +
                                            std::to_string(it->second) + "; give each row its own subalias");
            }
            std::vector<TagEntry> entries{
                {"partnerId", row.partnerId}, {"programId", row.programId}, {"vid", row.vid}};
            copies.push_back({name, stampPayloadTag(original, entries, args.replace)});
        } catch (const std::invalid_argument& e) {
            // Puts the table and line number before the message, for a bad name, a duplicate or a
            // tag refused with invalid_argument. Other exception types pass through without this
            // prefix.
            throw std::runtime_error(where + e.what());
        }
    }
    fs::create_directories(outputDir);
    for (const Copy& copy : copies) {
        // A path is printed only once its copy is written, so after a failure here the output
        // lists exactly the copies that were finished.
        writeCopy(copy.bytes, outputDir / copy.name, mode);
        std::cout << (outputDir / copy.name).string() << '\n';
    }
    return 0;
}

// The last window of the file, as the installer searches it.
std::string readWindow(const fs::path& path) {
    // Opening at the end makes tellg() return the file size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    std::streamoff size = in.tellg();
    std::streamoff start =
        size > static_cast<std::streamoff>(kPayloadWindowSize) ? size - kPayloadWindowSize : 0;
    // With a window of 400 bytes, a file of 1000 starts at 600 and yields 400 bytes; a file of 150
    // starts at 0 and yields all 150.
    std::string window(static_cast<std::size_t>(size - start), '\0');
    in.seekg(start);
    in.read(window.data(), static_cast<std::streamsize>(window.size()));
    // A read that comes up short sets the fail state, so a file that shrank after its size was
    // taken is reported, not returned padded with zeros.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return window;
}

int readTag(const Arguments& args) {
    if (args.positional.empty() || args.positional.size() > 2)
        throw UsageError("read needs FILE and maybe KEY");
    fs::path file = args.positional[0];
    // Looks for the marker first, so a file without a tag ends in an error and no values are
    // printed.
    if (findMarkerInWindow(readWindow(file)) == std::string::npos) {
        throw std::runtime_error(file.string() + " carries no payload tag in its last " +
                                 std::to_string(kPayloadWindowSize) + " bytes");
    }
    if (args.positional.size() == 2) {
        std::cout << readPayloadValue(file, args.positional[1]) << '\n';
    } else {
        for (const char* key : {"vid", "partnerId", "programId"}) {
            std::cout << key << '=' << readPayloadValue(file, key) << '\n';
        }
    }
    return 0;
}

}  // namespace

// Turns the outcome into the exit code: 0 for success or help, 1 for a failure at work, 2 for
// wrong usage.
int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    try {
        // Help wins over everything else on the line, so it is looked for before parsing can
        // reject another argument.
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--help") == 0) {
                std::cout << kUsage;
                return 0;
            }
        }
        // Runs before the command is checked, so an unknown option is reported ahead of an unknown
        // command. Without arguments the parsing loop does nothing and control reaches "no command
        // given".
        Arguments args = parseArguments(argc, argv, 2);
        if (command == "stamp") return stamp(args);
        if (command == "batch") return batch(args);
        if (command == "read") return readTag(args);
        throw UsageError(command.empty() ? "no command given" : "unknown command " + command);
    } catch (const UsageError& e) {
        std::cerr << "veltrano-tag: " << e.what() << "\n\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "veltrano-tag: " << e.what() << '\n';
        return 1;
    }
}
