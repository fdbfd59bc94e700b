// The module reads documents by file name; what gdk-pixbuf hands over as a
// stream lands in a temporary file first. Where /proc names open files, the
// file is unlinked at once and read through its descriptor, so nothing is
// left behind whatever becomes of the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace pxpixbuf {

class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Makes the temporary file; false with *problem set when it cannot.
    bool create(std::string* problem);
    bool append(const void* bytes, size_t count, std::string* problem);
    // Copies the rest of a stream; false with *problem set on failure.
    bool copy(FILE* from, std::string* problem);
    // A name the module can open, valid while the spool lives.
    const std::string& name() const { return name_; }

private:
    int fd_ = -1;
    std::string path_;  // still linked: removed on destruction
    std::string name_;
};

// A name by which the module reads what an open stream holds: the file's
// /proc name when the stream is a regular file, else "" (spool it).
std::string nameOfStream(FILE* stream);

}  // namespace pxpixbuf
