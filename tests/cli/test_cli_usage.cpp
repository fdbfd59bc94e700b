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

// One line saying what is wrong and where the usage is: the command's own
// help when the command is known.
TEST(CliUsage, MalformedCommandLinesExitTwoWithOneLineAndAHint) {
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
        SCOPED_TRACE(c.what);
        const bool known = !c.args.empty() && c.args[0] != "convert" && c.args[0] != "--version";
        expectUsageError(runPxpsd(c.args), known ? "pxpsd " + c.args[0] + " --help" : "pxpsd --help");
    }
}

// Global options may come before the command as after it; a command that
// does not take one says so.
TEST(CliUsage, GlobalOptionsGoBeforeOrAfterTheCommand) {
    TempDir dir;
    PsdBuilder b;
    b.rawPlanes({Bytes(1, 1), Bytes(1, 2), Bytes(1, 3)});
    const std::string in = dir.path("in.psd");
    writeFile(in, b.build());
    const std::vector<std::string> cases[] = {
        {"--threads", "2", "load", in, "null:"},
        {"--threads=1", "info", in},
        {"--progress", "load", in, "null:"},
        {"--progress", "--threads", "3", "layers", in, dir.path("d")},
        {"load", in, "null:", "--threads", "2", "--progress"},
    };
    for (const std::vector<std::string>& args : cases) {
        RunResult r = runPxpsd(args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    }
    expectUsageError(runPxpsd({"--progress", "info", in}), "pxpsd info --help");
    expectUsageError(runPxpsd({"--threads", "0", "info", in}), "pxpsd info --help");
}

// `pxpsd COMMAND --help` is that command's usage and section of the help,
// wherever --help stands among its words.
TEST(CliUsage, EveryCommandHasItsOwnHelp) {
    const RunResult all = runPxpsd({"--help"});
    const char* const commands[] = {"info", "load", "layers", "save"};
    for (const char* command : commands) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{command, "--help"},
                                                     {command, "a.psd", "-h"},
                                                     {"--threads", "2", command, "--help"}}) {
            SCOPED_TRACE(args.back() + " " + command);
            RunResult r = runPxpsd(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.rfind("usage:\n  pxpsd " + std::string(command) + " ", 0), 0u) << r.out;
            std::string label = command;
            label.resize(7, ' ');
            const size_t section = r.out.find("\n" + label);
            ASSERT_NE(section, std::string::npos) << r.out;
            EXPECT_NE(all.out.find(r.out.substr(section)), std::string::npos) << "the section as --help has it";
            for (const char* other : commands) {
                std::string otherLabel = other;
                otherLabel.resize(7, ' ');
                if (std::string(other) != command) {
                    EXPECT_EQ(r.out.find("\n" + otherLabel), std::string::npos) << other;
                }
            }
        }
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
