// Access to the shared corpus of real PSD files: the folder comes from
// PXPSD_CORPUS; tests that need it skip when it is unset.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace pxtest {

// The corpus folder, or "" when PXPSD_CORPUS is unset or holds no manifest.
std::string corpusDir();
// manifest.json, parsed once.
const nlohmann::json& corpusManifest();
// The manifest's file entries.
std::vector<nlohmann::json> corpusFiles();
std::string corpusPath(const std::string& file);

// The .psd files of a folder, sorted by path (none when it cannot be read).
std::vector<std::string> psdFilesIn(const std::string& folder);

}  // namespace pxtest

#define PXTEST_REQUIRE_CORPUS()                                                  \
    do {                                                                         \
        if (pxtest::corpusDir().empty()) GTEST_SKIP() << "PXPSD_CORPUS not set"; \
    } while (0)
