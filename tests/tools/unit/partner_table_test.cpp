// The partner table of veltrano-tag batch: the rows it reads, the line it
// names for a malformed one, and the copies' file names, which the installer
// reads its subalias from and which must stay apart on Windows.

#include "tag/partner_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text.h"

namespace veltrano::tools {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

// The fields of a PartnerRow that the tests compare, with equality and a printer, so a whole table
// is checked by one EXPECT_EQ. The line number is part of the comparison: right fields on a wrong
// line fail.
struct Row {
    int line;
    std::string partnerId, programId, vid, subalias;

    bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace for a
// failed comparison to print rows as readable text.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.line << ": " << row.partnerId << "," << row.programId << "," << row.vid << ","
         << row.subalias;
}

// Parses the table and copies each row into a Row. An exception from the parser passes through,
// which fails the test that expected rows.
std::vector<Row> rowsOf(std::string_view table) {
    std::vector<Row> rows;
    for (const PartnerRow& r : parsePartnerTable(table)) {
        rows.push_back({r.line, r.partnerId, r.programId, r.vid, r.subalias});
    }
    return rows;
}

TEST(ParsePartnerTable, ReadsRowsWithTheirLineNumbers) {
    struct Case {
        const char* label;
        std::string table;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"plain", "p1,vs,7\n", {{1, "p1", "vs", "7", ""}}},
        {"no_final_line_end", "p1,vs,7,spring", {{1, "p1", "vs", "7", "spring"}}},
        {"header_row", "partnerId,programId,vid,subalias\np1,vs,7,a\n", {{2, "p1", "vs", "7", "a"}}},
        {"header_in_any_case", "PARTNERID,programid,Vid\np1,vs,7\n", {{2, "p1", "vs", "7", ""}}},
        {"header_only_first",
         "p1,vs,7\npartnerId,programId,vid\n",
         {{1, "p1", "vs", "7", ""}, {2, "partnerId", "programId", "vid", ""}}},
        {"crlf_and_blank_lines",
         "\r\np1,vs,7,a\r\n \t\r\n\np2,dm,,b\r\n",
         {{2, "p1", "vs", "7", "a"}, {5, "p2", "dm", "", "b"}}},
        {"byte_order_mark", "\xEF\xBB\xBFpartnerId,programId,vid\np1,vs,7\n", {{2, "p1", "vs", "7", ""}}},
        {"empty_fields_kept", ",vs,,\n", {{1, "", "vs", "", ""}}},
        {"blanks_are_data", " p1 ,vs, 7 \n", {{1, " p1 ", "vs", " 7 ", ""}}},
        {"utf8", "Партнёр,dm,видео,весна-2\n", {{1, "Партнёр", "dm", "видео", "весна-2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(rowsOf(c.table), c.rows);
    }
}

TEST(ParsePartnerTable, NamesTheLineOfTheFirstMalformedRow) {
    struct Case {
        const char* label;
        std::string table;
        const char* message;
    };
    // The NUL case needs its s suffix: without it the string would end after "p2,vs,", which is a
    // valid row with an empty vid, and nothing would be refused. A table with only a header counts
    // as empty, and that message names no line.
    const Case cases[] = {
        {"too_few_fields", "p1,vs,1,a\np2,vs\n",
         "line 2: expected partnerId,programId,vid[,subalias], found 2 fields"},
        {"too_many_fields", "partnerId,programId,vid\np1,vs,1,a,b\n", "line 2: expected"},
        {"quoted_field", "p1,vs,1,a\n\"p,2\",vs,1,b\n", "line 2: quoted fields are not supported"},
        {"empty_program", "p1,,1,a\n", "line 1: programId is empty"},
        {"dot_in_subalias", "p1,vs,1,a.b\n", "line 1: subalias \"a.b\""},
        {"plus_in_subalias", "p1,vs,1,a\np2,vs,2,a+b\n", "line 2: subalias"},
        {"slash_in_subalias", "p1,vs,1,../a\n", "line 1: subalias"},
        {"nul_in_field", "p1,vs,1,a\np2,vs,\0,b\n"s, "line 2: holds a NUL byte"},
        {"line_counted_after_crlf_and_blanks", "\r\n\r\np1,vs\r\n", "line 3: expected"},
        {"empty_table", "partnerId,programId,vid\n\n", "the table holds no rows"},
        {"nothing_at_all", "", "the table holds no rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // The rows are dropped, since only the exception matters: one malformed row refuses
            // the whole table, even when good rows come before it.
            parsePartnerTable(c.table);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(CopyFileName, KeepsTheSubaliasReadableByTheInstaller) {
    // The subalias follows a '+', and an empty one leaves the '+' out as well.
    EXPECT_EQ(copyFileName("VeltranoInstaller", "spring"), "VeltranoInstaller+spring.exe");
    EXPECT_EQ(copyFileName("VeltranoInstaller", ""), "VeltranoInstaller.exe");
    EXPECT_EQ(copyFileName("Setup", "весна-2"), "Setup+весна-2.exe");
    // Since '+' sets off the subalias, neither part may bring its own: "Setup+x" with "a" would
    // give "Setup+x+a.exe", with two places to split. The message tells whether the base name or
    // the subalias is at fault. The last subalias is four bytes long, its NUL included.
    const struct {
        const char* base;
        std::string subalias;
        const char* message;
    } refused[] = {
        {"", "a", "base name is empty"},
        {"Setup+x", "a", "holds '+'"},
        {"dir/Setup", "a", "holds '/' or NUL"},
        {"Setup", "a.b", "cannot stand in the copy's file name"},
        {"Setup", "a+b", "cannot stand in the copy's file name"},
        {"Setup", "a\\b", "cannot stand in the copy's file name"},
        {"Setup", "a:b", "cannot stand in the copy's file name"},
        {"Setup", "a?", "cannot stand in the copy's file name"},
        {"Setup", "tab\there", "cannot stand in the copy's file name"},
        {"Setup", "nul\0"s, "cannot stand in the copy's file name"},
    };
    for (const auto& c : refused) {
        // The parentheses make the right-hand sum a std::string first; a plain pointer plus a
        // literal would not compile.
        SCOPED_TRACE(c.base + (" + " + c.subalias));
        try {
            copyFileName(c.base, c.subalias);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// Windows compares file names without regard to case, letter by letter:
// two names with the same key are one file there.
TEST(WindowsNameKey, IsTheSameForNamesThatDifferOnlyInCase) {
    // The rows with false matter as much as the others: a key that folded too much, such as é to
    // e, would report a clash between names that can stand side by side. Cyrillic and Greek rows
    // show that folding goes beyond ASCII.
    const struct {
        const char* a;
        const char* b;
        bool sameFile;
    } cases[] = {
        {"Setup+a.exe", "Setup+A.exe", true},
        {"Setup+spring.EXE", "setup+SPRING.exe", true},
        {"Setup+Весна.exe", "Setup+вЕСНА.exe", true},
        {"Setup+ёлка.exe", "Setup+ЁЛКА.exe", true},
        {"Setup+αβγ.exe", "Setup+ΑΒΓ.exe", true},
        {"Setup+a.exe", "Setup+b.exe", false},
        {"Setup+e.exe", "Setup+é.exe", false},
        // Windows upcases letter by letter: ß has no one-letter upper case.
        {"Setup+straße.exe", "Setup+STRASSE.exe", false},
        {"Setup+🚀.exe", "Setup+🚀.exe", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        // The keys are compared with each other, never with a fixed text, so their form may change
        // as long as equal keys still mean one file.
        EXPECT_EQ(windowsNameKey(c.a) == windowsNameKey(c.b), c.sameFile);
    }
}

}  // namespace
}  // namespace veltrano::tools
