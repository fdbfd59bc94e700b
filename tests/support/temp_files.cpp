#include "temp_files.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pxtest {

std::string tempPath(const std::string& stem, const std::string& ext) {
    static std::atomic<int> counter{0};
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/pxtest-" + std::to_string(getpid()) + "-" +
                       std::to_string(counter++) + "-" + stem + ext;
    unlink(path.c_str());
    return path;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string writeTempFile(const Bytes& bytes, const std::string& stem) {
    std::string path = tempPath(stem);
    writeFile(path, bytes);
    return path;
}

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TempFile::~TempFile() { unlink(path_.c_str()); }

}  // namespace pxtest
