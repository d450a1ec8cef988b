// The builder entries and fillIPChecksum of the DLL give the same bytes, and
// raise the same exceptions, as the Linux library for every case of the table.
#include <fstream>
#include <map>

#include "builder_cases.h"
#include "suite.h"

namespace builder_cases {
void PrintTo(const Case& testCase, std::ostream* out) { *out << testCase.name; }
}  // namespace builder_cases

namespace {

using windows_suite::HostTest;

// The Linux library's outcomes, by case name.
const std::map<std::string, std::string>& reference() {
    static const std::map<std::string, std::string> lines = [] {
        std::map<std::string, std::string> byName;
        std::ifstream in(windows_suite::hostPath(windows_suite::option("reference")));
        std::string line;
        while (std::getline(in, line)) byName[line.substr(0, line.find(": "))] = line;
        return byName;
    }();
    return lines;
}

class Builders : public HostTest, public ::testing::WithParamInterface<builder_cases::Case> {};

TEST_P(Builders, GiveTheBytesOfTheLinuxBuild) {
    const std::string outcome = builder_cases::run(vm, host, GetParam());
    auto expected = reference().find(GetParam().name);
    ASSERT_NE(expected, reference().end()) << "the reference has no line for " << GetParam().name;
    EXPECT_EQ(outcome, expected->second);
}

INSTANTIATE_TEST_SUITE_P(Table, Builders, ::testing::ValuesIn(builder_cases::cases()));

TEST(BuilderReference, HasALineForEveryCase) { EXPECT_EQ(reference().size(), builder_cases::cases().size()); }

}  // namespace
