// The command line itself: usage errors, --help, --version, and files that
// are not there.
#include "cli_runner.h"

#include <gtest/gtest.h>

#include <regex>

namespace pxtest {
namespace {

struct UsageCase {
    const char* what;
    std::vector<std::string> args;
};

TEST(CliUsage, MalformedCommandLinesExitTwoWithAUsageLine) {
    const UsageCase cases[] = {
        {"no command", {}},
        {"unknown command", {"convert", "a.psd"}},
        {"info without a file", {"info"}},
        {"unknown option", {"info", "a.psd", "--colour"}},
        {"--layer without a value", {"info", "a.psd", "--layer"}},
        {"--layer not a number", {"info", "a.psd", "--layer", "two"}},
        {"--layer with trailing junk", {"info", "a.psd", "--layer=1x"}},
        {"load without an output", {"load", "a.psd"}},
        {"load to an unknown extension", {"load", "a.psd", "out.gif"}},
        {"--layer twice", {"load", "a.psd", "out.png", "--layer", "1", "--layer", "2"}},
        {"--bpp twice", {"load", "a.psd", "out.raw", "--bpp=24", "--bpp=24"}},
        {"--depth other than 8", {"load", "a.psd", "out.png", "--depth", "16"}},
        {"--depth for a raw output", {"load", "a.psd", "out.raw", "--depth", "8"}},
        {"--render with --stored", {"load", "a.psd", "out.png", "--render", "--stored"}},
        {"--render of a layer", {"load", "a.psd", "out.png", "--layer", "0", "--render"}},
        {"--stored for layers", {"layers", "a.psd", "d", "--stored"}},
        {"standard output without --format", {"load", "a.psd", "-"}},
        {"an unknown --format", {"load", "a.psd", "-", "--format", "gif"}},
        {"--quality for a PNG", {"load", "a.psd", "out.png", "--quality", "80"}},
        {"--quality above 100", {"load", "a.psd", "out.jpg", "--quality", "101"}},
        {"--quality twice", {"load", "a.psd", "out.jpg", "--quality", "80", "--quality=80"}},
        {"an option after -- is a file", {"load", "--", "a.psd", "out.png", "--progress"}},
        {"a value that is --", {"info", "a.psd", "--layer", "--"}},
        {"--bpp for an image output", {"load", "a.psd", "out.png", "--bpp", "24"}},
        {"--png-level above 9", {"load", "a.psd", "out.png", "--png-level", "10"}},
        {"--png-level below 0", {"load", "a.psd", "out.png", "--png-level=-1"}},
        {"--png-level for a raw output", {"load", "a.psd", "out.raw", "--png-level", "1"}},
        {"save to a non-PSD name", {"save", "in.png", "out.png"}},
        {"save at 16 bits", {"save", "in.png", "out.psd", "--bpp", "16"}},
        {"save with --depth other than 8", {"save", "in.png", "out.psd", "--depth", "16"}},
        {"--no-background without --layer", {"save", "in.png", "out.psd", "--no-background"}},
        {"--version with arguments", {"--version", "x"}},
    };
    for (const UsageCase& c : cases) {
        RunResult r = runPxpsd(c.args);
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("usage: pxpsd"), std::string::npos) << c.what;
        EXPECT_EQ(r.err.rfind("pxpsd: ", 0), 0u) << c.what;
        EXPECT_TRUE(r.out.empty()) << c.what;
    }
}

// After "--" words that start with '-' are names.
TEST(CliUsage, DoubleDashEndsTheOptions) {
    TempDir dir;
    const std::string name = "--odd.psd";
    RunResult r = runProgram("/bin/sh", {"-c", "cd \"$1\" && \"$0\" info -- --odd.psd",
                                         std::string(PXTEST_BIN_DIR) + "/pxpsd", dir.path("")});
    expectFailure(r, name, "RC_OPEN_FAILED");
}

TEST(CliUsage, HelpAndVersion) {
    RunResult help = runPxpsd({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"info FILE...", "load FILE OUT", "save IN OUT.psd", ".raw", "null:", "--progress",
                             "layers FILE DIR", "--from-layers DIR", "IMG[@LEFT,TOP][:NAME]", "--depth 8", "--format",
                             "--quality", ".jpg", ".tif", "standard input", "--"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    RunResult version = runPxpsd({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("pxpsd [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

TEST(CliUsage, MissingFileIsOneLineNamingTheFileAndTheReason) {
    TempDir dir;
    const std::string missing = dir.path("missing.psd");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", missing},
                                                 {"info", missing, "--json"},
                                                 {"load", missing, dir.path("o.png")},
                                                 {"load", missing, "null:"}}) {
        RunResult r = runPxpsd(args);
        expectFailure(r, missing, "RC_OPEN_FAILED");
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(dir.path("o.png")));
    }
    RunResult save = runPxpsd({"save", dir.path("missing.png"), dir.path("o.psd")});
    expectFailure(save, dir.path("missing.png"), "RC_OPEN_FAILED");
    EXPECT_FALSE(fileExists(dir.path("o.psd")));
}

TEST(CliUsage, ADirectoryIsNotAPicture) {
    TempDir dir;
    RunResult r = runPxpsd({"info", dir.path("")});
    expectFailure(r, dir.path(""), "RC_OPEN_FAILED");
}

}  // namespace
}  // namespace pxtest
