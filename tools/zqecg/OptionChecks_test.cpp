// The tool's command line as the tool builds it: every numeric option of every command is a
// checked one, and a value that is not a finite number in range is a usage error (exit 2).
#include "OptionChecks.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "App.h"

namespace zq::tool {
namespace {

// runTool on the words (argv[0] added); the exit code, and what it wrote to standard error.
int run(std::vector<std::string> words, std::string* err = nullptr) {
    words.insert(words.begin(), "zqecg");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    const int rc = runTool(static_cast<int>(words.size()), argv.data());
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return rc;
}

bool hasCheck(CLI::Option* opt) {
    try {
        opt->get_validator(kCheckedNumber);
        return true;
    } catch (const CLI::OptionNotFound&) {
        return false;
    }
}

TEST(CommandOptions, EveryNumericOptionIsCheckedAndRefusesNan) {
    CLI::App app;
    std::string home;
    buildApp(app, home);
    int checked = 0;
    for (CLI::App* cmd : app.get_subcommands([](CLI::App*) { return true; })) {
        for (CLI::Option* opt : cmd->get_options([](CLI::Option*) { return true; })) {
            if (opt->get_type_size() == 0) continue;  // a flag
            const std::string where = cmd->get_name() + " " + opt->get_name();
            const std::string type = opt->get_type_name();
            // CLI11 names a numeric value FLOAT, INT or UINT unless told otherwise.
            if (type == "FLOAT" || type == "INT" || type == "UINT" || type == "NUMBER") {
                EXPECT_TRUE(hasCheck(opt)) << where << " takes a number without the checked number type";
            }
            if (!hasCheck(opt)) continue;
            ++checked;
            const std::string name = opt->get_lnames().empty() ? "-" + opt->get_snames().front()
                                                                : "--" + opt->get_lnames().front();
            for (const char* bad : {"nan", "-nan", "inf", "1e999"}) {
                std::string err;
                EXPECT_EQ(run({cmd->get_name(), name, bad}, &err), 2) << where << " " << bad;
                EXPECT_NE(err.find(name), std::string::npos) << where << ": " << err;
                EXPECT_NE(err.find("not a finite number"), std::string::npos) << where << ": " << err;
            }
        }
    }
    // The commands take some 35 numeric options between them: the walk found them.
    EXPECT_GE(checked, 30);
}

TEST(CommandOptions, RefusedValueMessages) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {{"live", "--dpi", "0"}, "--dpi: 0 must be positive"},
        {{"render", "--dpi", "4801"}, "--dpi: 4801 must be more than 0 and at most 4800"},
        {{"live", "--every", "-1"}, "--every: -1 must be positive"},
        {{"render", "--start", "-2"}, "--start: -2 must be 0 or more"},
        {{"record", "--heart-rate", "20"}, "--heart-rate: 20 must lie between 30 and 200"},
        {{"eval-qrs", "--window", "0"}, "--window: 0 must be more than 0 and at most 1"},
        {{"analyze", "--height", "175.5"}, "--height: \"175.5\" is not a whole number"},
        {{"motion", "--age", "abc"}, "--age: \"abc\" is not a number"},
        {{"import-wfdb", "--resampler", "foo"}, "--resampler: \"foo\" is neither ecg nor hq"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(run(c.words, &err), 2) << c.words[0] << " " << c.words[1];
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("1797693134862315"), std::string::npos) << err;
        EXPECT_EQ(err.find("->"), std::string::npos) << err;  // no CLI11 mapping tables
    }
}

TEST(CommandLine, NoCommandOrAnUnknownOneListsTheCommands) {
    std::string err;
    EXPECT_EQ(run({}, &err), 2);
    EXPECT_NE(err.find("a command is required"), std::string::npos) << err;
    EXPECT_NE(err.find("  analyze"), std::string::npos) << err;
    EXPECT_NE(err.find("  simulate"), std::string::npos) << err;

    EXPECT_EQ(run({"simulte"}, &err), 2);
    EXPECT_NE(err.find("there is no command \"simulte\" (did you mean \"simulate\"?)"), std::string::npos) << err;
    EXPECT_NE(err.find("  export"), std::string::npos) << err;

    EXPECT_EQ(run({"nosuchcmd"}, &err), 2);
    EXPECT_NE(err.find("there is no command \"nosuchcmd\"\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  render"), std::string::npos) << err;
}

// The commands are listed in the order of their files (a file's own in their order), whichever
// order the compiled files' registrations ran in at start-up.
TEST(CommandLine, CommandsInTheOrderOfTheirFiles) {
    CLI::App app;
    std::string home;
    buildApp(app, home);
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) names.push_back(sub->get_name());
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "analyze");
    const auto upload = std::find(names.begin(), names.end(), "upload");
    ASSERT_NE(upload, names.end());
    ASSERT_NE(upload + 1, names.end());
    EXPECT_EQ(*(upload + 1), "pending");  // registered after upload in cmd_upload.cpp
    names.erase(upload + 1);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(CommandLine, NearestCommand) {
    CLI::App app;
    std::string home;
    buildApp(app, home);
    EXPECT_EQ(nearestCommand(app, "analyse"), "analyze");
    EXPECT_EQ(nearestCommand(app, "recrod"), "record");
    EXPECT_EQ(nearestCommand(app, "sim"), "simulate");  // a beginning of the name
    EXPECT_EQ(nearestCommand(app, "exprot"), "export");
    EXPECT_EQ(nearestCommand(app, "xyzzy"), "");
}

}  // namespace
}  // namespace zq::tool
