// The command line: a sub-command, its file arguments and its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pxcli {

struct InfoOptions {
    std::string file;
    std::optional<int32_t> layer;
    bool json = false;
};

struct LoadOptions {
    std::string file;
    std::string out;
    std::optional<int32_t> bitsPerPixel;
    std::optional<int32_t> pngLevel;  // .png only: zlib level 0-9
    bool progress = false;
};

struct SaveOptions {
    std::string in;
    std::string out;
    std::optional<int32_t> bitsPerPixel;
};

struct CommandLine {
    enum class Kind { Help, Version, Info, Load, Save } kind = Kind::Help;
    InfoOptions info;
    LoadOptions load;
    SaveOptions save;
};

// Throws UsageError on anything it cannot make sense of.
CommandLine parseCommandLine(int argc, char** argv);

const char* usageText();
const char* helpText();

}  // namespace pxcli
