#include "corpus.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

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

}  // namespace pxtest
