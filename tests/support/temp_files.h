// Files the tests write and read outside the kernel: fresh paths in the
// temporary directory, whole-file writes and reads, and a file that goes
// when its scope ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pxtest {

using Bytes = std::vector<uint8_t>;

// A fresh path in $TMPDIR (or /tmp), unique within the test run; whatever a
// stale run left there under that name is removed first.
std::string tempPath(const std::string& stem, const std::string& ext = ".psd");

// Writes bytes to path, replacing what was there; throws when it cannot.
void writeFile(const std::string& path, const Bytes& bytes);
// Writes bytes to a fresh file in the temporary directory; returns its path.
std::string writeTempFile(const Bytes& bytes, const std::string& stem = "case");
// The whole file; empty when it cannot be read.
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);

// A file in the temporary directory, removed when the scope ends.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes, const std::string& stem = "case") : path_(writeTempFile(bytes, stem)) {}
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace pxtest
