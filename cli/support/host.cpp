/*
 * Ties the module, documents, files and bitmaps to objects that release them in their destructors,
 * and turns failed kernel calls into Failure. FilterModule comes first: OpenDocument calls through
 * its extension table and takes a missing entry as no document rather than an error. KernelBitmap
 * works in two steps, the constructor setting the dimensions and allocate getting the pixel
 * memory. OutputGuard deletes a file unless it was marked kept.
 */
#include "support/host.h"

#include "support/failure.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pxcli {

FilterModule::FilterModule() {
    int32_t rc = KrnLoadFilterModule(nullptr, &module_);
    if (rc == RC_SUCCESS) {
        extensions_.structSize = sizeof extensions_;
        // Failing to resolve is not fatal: the table is emptied again so that OpenDocument finds
        // null entries and opens nothing.
        if (KrnResolveFilterExtensions(&module_, &extensions_) != RC_SUCCESS) {
            extensions_ = KrnFilterExtensions{};
            return;
        }
        PxExtensionInfo info{};
        info.structSize = sizeof info;
        if (extensions_.extensionInfo(&info) == RC_SUCCESS) capabilities_ = info.capabilities;
        return;
    }
    std::string why = KrnModuleError();
    throw Failure("libpxpsd", "cannot load the PSD module" + (why.empty() ? "" : ": " + why), rc);
}

FilterModule::~FilterModule() { KrnUnloadFilterModule(&module_); }

OpenDocument::OpenDocument(const FilterModule& module, const std::string& path) : module_(module) {
    const KrnFilterExtensions& e = module.extensions();
    if (!e.openDocument || !e.closeDocument) return;
    PxOpenRequest request{};
    request.structSize = sizeof request;
    request.fileName = path.c_str();
    result_ = e.openDocument(&request, &document_);
    // Whatever a failed call left here must not reach closeDocument in the destructor.
    if (result_ != RC_SUCCESS) document_ = nullptr;
}

OpenDocument::~OpenDocument() {
    if (document_) module_.extensions().closeDocument(document_);
}

std::optional<PxDocumentInfo> OpenDocument::describe() const {
    if (!document_ || !module_.extensions().describeDocument) return std::nullopt;
    PxDocumentInfo info{};
    info.structSize = sizeof info;
    if (module_.extensions().describeDocument(document_, &info) != RC_SUCCESS) return std::nullopt;
    return info;
}

std::optional<PxDocumentInfo> describeDocument(const FilterModule& module, const std::string& path) {
    // The temporary closes the document at the end of this statement; the info is returned by
    // value.
    return OpenDocument(module, path).describe();
}

std::string pathProblem(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    return "";
}

// Compares device and inode, so two spellings, a symlink or a hard link of one file match; false
// when either path does not exist, as for an output not yet written.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

KernelFile KernelFile::openForReading(const std::string& path) {
    // A directory opens on some systems; it is never a picture.
    std::string problem = pathProblem(path);
    if (problem.empty()) {
        // Cleared so that a value left by an earlier call is not reported; if the open sets none,
        // EACCES stands in.
        errno = 0;
        int32_t handle = KrnOpenFile(path.c_str(), KRN_O_RDONLY, KRN_S_IREAD);
        if (handle >= 0) return KernelFile(handle);
        problem = std::strerror(errno ? errno : EACCES);
    }
    throw Failure(path, "cannot open: " + problem, RC_OPEN_FAILED);
}

KernelFile::~KernelFile() {
    if (handle_ >= 0) KrnCloseFile(handle_);
}

// The moved-from object gets -1, which its destructor skips, so the handle is closed once.
KernelFile::KernelFile(KernelFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

KernelBitmap::KernelBitmap(const std::string& subject, int32_t width, int32_t height, int32_t bitsPerPixel) {
    int32_t rc = KrnInitBitmap(&bitmap_, PX_BITMAP_STRUCT_SIZE, width, height, bitsPerPixel);
    if (rc != RC_SUCCESS)
        throw Failure(subject,
                      "the kernel refuses a " + std::to_string(width) + "x" + std::to_string(height) + " bitmap of " +
                          std::to_string(bitsPerPixel) + " bits per pixel",
                      rc);
}

KernelBitmap::~KernelBitmap() { KrnFreeBitmap(&bitmap_); }

void KernelBitmap::allocate(const std::string& subject) {
    int32_t rc = KrnAllocateBitmap(&bitmap_, 1);
    if (rc != RC_SUCCESS) throw Failure(subject, "no memory for the image", rc);
}

BitmapList::BitmapList() {
    int32_t rc = KrnCreateBitmapList(&list_);
    if (rc != RC_SUCCESS) throw Failure("pxpsd", "no memory for the layer list", rc);
}

void BitmapList::append(const std::string& subject, const BitmapHandle* bitmap) {
    int32_t rc = KrnAppendBitmapListItem(list_, bitmap);
    if (rc != RC_SUCCESS) throw Failure(subject, "the kernel did not take the layer image", rc);
}

// Runs when an exception unwinds too, so a file not marked kept by then is removed; an empty path
// names nothing to remove.
OutputGuard::~OutputGuard() {
    if (!kept_ && !path_.empty()) std::remove(path_.c_str());
}

}  // namespace pxcli
