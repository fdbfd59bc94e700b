#include "corpus.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pxtest {

std::string corpusDir() {
    const char* dir = std::getenv("PXPSD_CORPUS");
    if (!dir || !*dir) return "";
    struct stat st {};
    std::string manifest = std::string(dir) + "/manifest.json";
    if (stat(manifest.c_str(), &st) != 0) return "";
    return dir;
}

const nlohmann::json& corpusManifest() {
    static const nlohmann::json manifest = [] {
        std::ifstream f(corpusDir() + "/manifest.json");
        return nlohmann::json::parse(f);
    }();
    return manifest;
}

std::vector<nlohmann::json> corpusFiles() {
    std::vector<nlohmann::json> files;
    for (const auto& f : corpusManifest()["files"]) files.push_back(f);
    return files;
}

std::string corpusPath(const std::string& file) { return corpusDir() + "/" + file; }

std::vector<std::string> psdFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".psd") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace pxtest
