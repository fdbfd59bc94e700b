/*
 * Gives data that arrives as a stream a file name it can be opened by. create has to succeed
 * before append or copy, which both write through fd_; the destructor closes it. nameOfStream
 * avoids the copy when the stream is already a regular file.
 */
#include "spool.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pxpixbuf {
namespace {

std::string procName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Spool::~Spool() {
    if (fd_ >= 0) close(fd_);
    // path_ is empty when create has already unlinked the file or never made one.
    if (!path_.empty()) g_unlink(path_.c_str());
}

bool Spool::create(std::string* problem) {
    GError* error = nullptr;
    gchar* path = nullptr;
    fd_ = g_file_open_tmp("pxpsd-pixbuf-XXXXXX.psd", &path, &error);
    if (fd_ < 0) {
        *problem = std::string("cannot make a temporary file: ") + (error ? error->message : "unknown reason");
        g_clear_error(&error);
        return false;
    }
    path_ = path;
    g_free(path);
    const std::string proc = procName(fd_);
    // The /proc name is tried before unlinking, since afterwards it is the only way to the data.
    // If either step fails, the real path becomes the name and path_ stays set for the destructor.
    if (access(proc.c_str(), R_OK) == 0 && g_unlink(path_.c_str()) == 0) {
        path_.clear();
        name_ = proc;
    } else {
        name_ = path_;
    }
    return true;
}

bool Spool::append(const void* bytes, size_t count, std::string* problem) {
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = write(fd_, p, count);
        // An interrupted write is repeated, and a short one continues with the bytes left.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *problem = std::string("cannot write the temporary file: ") + std::strerror(errno ? errno : ENOSPC);
            return false;
        }
        p += n;
        count -= size_t(n);
    }
    return true;
}

bool Spool::copy(FILE* from, std::string* problem) {
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, from)) > 0)
        if (!append(buffer, n, problem)) return false;
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (ferror(from)) {
        *problem = "cannot read the stream";
        return false;
    }
    return true;
}

std::string nameOfStream(FILE* stream) {
    const int fd = fileno(stream);
    struct stat st {};
    // Pipes and the like are turned down because their bytes can be read only once.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
    const std::string proc = procName(fd);
    return access(proc.c_str(), R_OK) == 0 ? proc : "";
}

}  // namespace pxpixbuf
