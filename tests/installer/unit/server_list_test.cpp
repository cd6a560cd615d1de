// Which listed servers a download tries: each once, in the reply's order,
// however it is spelled.
#include "downloader/server_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace veltrano {
namespace {

struct ListCase {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> tried;
};

// A failure names its case.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class DistinctServers : public ::testing::TestWithParam<ListCase> {};

TEST_P(DistinctServers, KeepTheFirstSpellingInItsPlace) {
    EXPECT_EQ(distinctServers(GetParam().listed), GetParam().tried);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, DistinctServers,
    ::testing::Values(ListCase{"Empty", {}, {}},
                      ListCase{
                          "AllDifferent",
                          {"http://dl1.example.com", "http://dl2.example.com", "https://dl1.example.com"},
                          {"http://dl1.example.com", "http://dl2.example.com", "https://dl1.example.com"}},
                      ListCase{"SameTextListedFourTimes",
                               {"http://dl.example.com", "http://dl.example.com", "http://dl.example.com",
                                "http://dl.example.com"},
                               {"http://dl.example.com"}},
                      ListCase{"CaseOfSchemeAndHost",
                               {"http://dl1.example.com", "HTTP://DL1.Example.COM", "http://dl2.example.com"},
                               {"http://dl1.example.com", "http://dl2.example.com"}},
                      ListCase{"DefaultPortsWrittenOut",
                               {"http://dl.example.com:80", "http://dl.example.com", "https://dl.example.com",
                                "https://dl.example.com:443"},
                               {"http://dl.example.com:80", "https://dl.example.com"}},
                      ListCase{"TrailingSlashes",
                               {"http://dl.example.com/mirror/", "http://dl.example.com/mirror",
                                "http://dl.example.com/", "http://dl.example.com"},
                               {"http://dl.example.com/mirror/", "http://dl.example.com/"}},
                      ListCase{"MergedEntriesKeepTheFirstPosition",
                               {"http://b.example.com", "http://a.example.com", "http://B.example.com/",
                                "http://c.example.com"},
                               {"http://b.example.com", "http://a.example.com", "http://c.example.com"}},
                      ListCase{"WithoutSchemeAsATransferReadsIt",
                               {"dl.example.com", "http://dl.example.com"},
                               {"dl.example.com"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What stays apart: another port, path (case included), scheme, user or
// query is another server as far as the installer can tell.
TEST(ServerIdentity, DiffersWhereTheAddressDiffers) {
    const std::string base = "http://dl.example.com/mirror";
    for (const std::string other :
         {"http://dl.example.com:8080/mirror", "http://dl.example.com/Mirror",
          "http://dl.example.com/mirror2", "https://dl.example.com/mirror",
          "http://user@dl.example.com/mirror", "http://user:secret@dl.example.com/mirror",
          "http://dl.example.com/mirror?a=1", "http://dl2.example.com/mirror"})
        EXPECT_NE(serverIdentity(other), serverIdentity(base)) << other;
    EXPECT_NE(serverIdentity("http://user:one@dl.example.com"),
              serverIdentity("http://user:two@dl.example.com"));
}

// Texts that do not read as addresses are merged only with themselves.
TEST(ServerIdentity, UnreadableTextIsItsOwnKey) {
    EXPECT_EQ(serverIdentity("http://[::1"), "http://[::1");
    EXPECT_EQ(distinctServers({"http://[::1", "http://[::1", "http://[::2"}),
              (std::vector<std::string>{"http://[::1", "http://[::2"}));
}

}  // namespace
}  // namespace veltrano
