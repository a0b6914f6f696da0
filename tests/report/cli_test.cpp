// The report program's command line: every accepted shape and every error,
// through the parser and through the built program.
#include "quorlin-report/opts.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <string>
#include <vector>

using quorlin_report::Opts;
using quorlin_report::parse_args;

namespace {

std::optional<Opts> parse(std::vector<std::string> args) { return parse_args(args); }

const std::vector<std::string> base = {"--product", "P", "--mail", "m@x"};

std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

}  // namespace

TEST(ReportCli, Errors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--nogui"},
        {"--product", "P"},
        {"--product", "P", "--nogui"},
        {"--mail", "m", "--nogui"},
        {"--product", "", "--mail", "m"},
        {"--product", "P", "--mail", ""},
        {"--product", "P", "--mail"},
        with({"--dump"}),
        with({"--theme"}),
        with({"--help"}),
        {"--help", "--product", "P", "--mail", "m"},
        with({"--memory", "1", "2", "3", "4", "5"}),
        with({"--memory", "1", "2", "3", "4", "5", "-6"}),
        with({"--memory", "1", "2", "3", "4", "5", "+"}),
        with({"--memory", "1", "2", "3", "4", "5", "-"}),
        with({"--memory", "1", "2", "3", "4", "5", ""}),
        with({"--memory", "1", "2", "3", "4", "5", "++6"}),
        with({"--memory", "1", "2", "3", "4", "5", "6x"}),
        with({"--memory", "1", "2", "3", "4", "5", " 6"}),
        with({"--memory", "1", "2", "3", "4", "5", "18446744073709551616"}),
        with({"--memory", "1", "2", "3", "4", "5", "99999999999999999999"}),
        with({"--memory", "1", "2", "3", "4", "5", "0x10"}),
        // A later empty value replaces a good one.
        with({"--product", ""}),
    };
    for (const auto& c : cases) EXPECT_FALSE(parse(c)) << fmt::format("{}", fmt::join(c, " "));
}

TEST(ReportCli, Accepted) {
    auto o = parse({"--mail", "m@x", "--product", "P"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->product, "P");
    EXPECT_EQ(o->mail, "m@x");
    EXPECT_FALSE(o->dump);
    EXPECT_FALSE(o->theme);
    EXPECT_FALSE(o->memory);
    EXPECT_FALSE(o->no_support);
    EXPECT_FALSE(o->nogui);

    o = parse(with({"--dump", "/tmp/d.dmp", "--no_support", "--nogui", "--memory", "+1", "0", "18446744073709551615",
                    "007", "5", "6"}));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->dump, "/tmp/d.dmp");
    EXPECT_TRUE(o->no_support);
    EXPECT_TRUE(o->nogui);
    ASSERT_TRUE(o->memory);
    EXPECT_EQ(*o->memory, (std::array<uint64_t, 6>{1, 0, UINT64_MAX, 7, 5, 6}));

    // Values are taken verbatim, even when they look like options.
    o = parse({"--product", "--mail", "--mail", "--nogui"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->product, "--mail");
    EXPECT_EQ(o->mail, "--nogui");
    EXPECT_FALSE(o->nogui);

    // The later value wins; unknown arguments are skipped one at a time.
    o = parse(with({"--product", "Q", "--bogus", "--nogui", "-x", "--memory", "1", "2", "3", "4", "5", "6", "--memory",
                    "6", "5", "4", "3", "2", "1"}));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->product, "Q");
    EXPECT_TRUE(o->nogui);
    EXPECT_EQ(*o->memory, (std::array<uint64_t, 6>{6, 5, 4, 3, 2, 1}));

    // Only the exact word "dark" selects the dark look.
    struct Theme {
        const char* value;
        bool dark;
    };
    constexpr Theme themes[] = {{"dark", true}, {"Dark", false}, {"DARK", false}, {"", false}, {"light", false},
                                {"dark ", false}};
    for (const Theme& t : themes) {
        o = parse(with({"--theme", t.value}));
        ASSERT_TRUE(o);
        EXPECT_EQ(o->theme, std::optional<bool>(t.dark)) << t.value;
    }
    // Options are case-sensitive: "--NOGUI" is skipped.
    o = parse(with({"--NOGUI"}));
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->nogui);
}

// The built program: every error prints the one message and ends with 1.
TEST(ReportCli, ProgramErrorsAndStatus) {
    const std::string bin = quorlin::tests::bin_dir() + "/quorlin-report";
    const std::vector<std::string> cases = {
        "",
        "--nogui",
        "--product P --nogui",
        "--product P --mail '' --nogui",
        "--product P --mail m --nogui --memory 1 2 3 4 5",
        "--product P --mail m --nogui --memory 1 2 3 4 5 -6",
        "--product P --mail m --nogui --help",
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string out = quorlin::tests::run_command(bin + " " + c + " 2>&1", &status);
        EXPECT_EQ(out, "This program is not intended to be run manually.\n") << c;
        EXPECT_EQ(status, 1) << c;
    }
}

// Through the command line: used figures above their totals print a free
// size of 0, never a wrapped-around one.
TEST(ReportCli, UsedAboveTotalPrintsNothingFree) {
    int status = -1;
    const std::string out = quorlin::tests::run_command(
        "'" + quorlin::tests::bin_dir() +
            "/quorlin-report' --product P --mail m --nogui --memory 1024 4096 2048 1048576 0 18446744073709551615 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("    Limit: 1 KB\n    Used:  4 KB\n    Free:  0 KB\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Total: 2 KB\n    Used:  1024 KB\n    Free:  0 KB\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Total: 0 KB\n    Used:  18014398509481983 KB\n    Free:  0 KB\n"), std::string::npos) << out;
}

// Without any display the window cannot open: the toolkit's reason after
// the program's name, status 1.
TEST(ReportCli, NoDisplayIsReported) {
    int status = -1;
    const std::string out = quorlin::tests::run_command(
        "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER ASAN_OPTIONS=detect_leaks=0 '" + quorlin::tests::bin_dir() +
            "/quorlin-report' --product P --mail m 2>&1",
        &status);
    EXPECT_EQ(status, 1);
    // (SDL may say something of its own before.)
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const size_t last = out.rfind('\n', out.size() - 2);
    const std::string line = out.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(line.rfind("quorlin-report: ", 0), 0u) << out;
}
