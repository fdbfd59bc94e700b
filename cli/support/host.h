// Owners for what the command takes from the kernel: the PSD module, open
// kernel files and bitmap records. Each gives its resource back when it goes
// out of scope, whichever way the command ends.
#pragma once

#include <px/kernel.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pxcli {

// libpxpsd, loaded the way every host loads it: next to libpxkernel, or from
// $PXPSD_MODULE_DIR.
class FilterModule {
public:
    FilterModule();  // throws Failure when the module cannot be loaded
    ~FilterModule();
    FilterModule(const FilterModule&) = delete;
    FilterModule& operator=(const FilterModule&) = delete;

    int32_t info(InfoRequest* request) const { return module_.info(request); }
    int32_t load(LoadRequest* request) const { return module_.load(request); }
    int32_t save(SaveRequest* request) const { return module_.save(request); }

    // The extension entry points the module has (null where it has none).
    const KrnFilterExtensions& extensions() const { return extensions_; }
    // PX_CAN_* bits; 0 for a module without the extension interface.
    uint32_t capabilities() const { return capabilities_; }

private:
    KrnFilterModule module_{};
    KrnFilterExtensions extensions_{};
    uint32_t capabilities_ = 0;
};

// A document opened through the extension interface, closed on exit.
class OpenDocument {
public:
    // Empty (get() null) when the module has no such entry point or refuses
    // the file; result() says which.
    OpenDocument(const FilterModule& module, const std::string& path);
    ~OpenDocument();
    OpenDocument(const OpenDocument&) = delete;
    OpenDocument& operator=(const OpenDocument&) = delete;

    PxDocument* get() const { return document_; }
    int32_t result() const { return result_; }
    // What pxDescribeDocument reports; empty when it is not there or fails.
    std::optional<PxDocumentInfo> describe() const;

private:
    const FilterModule& module_;
    PxDocument* document_ = nullptr;
    int32_t result_ = RC_UNSUPPORTED_IMAGE;
};

// The description of a file in one call; empty when the module cannot give it.
std::optional<PxDocumentInfo> describeDocument(const FilterModule& module, const std::string& path);

// A file opened through the kernel for fltInfo.
class KernelFile {
public:
    // Opens for reading; throws Failure (RC_OPEN_FAILED) with the reason.
    static KernelFile openForReading(const std::string& path);
    ~KernelFile();
    KernelFile(KernelFile&& other) noexcept;
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    KernelFile& operator=(KernelFile&&) = delete;

    int32_t handle() const { return handle_; }

private:
    explicit KernelFile(int32_t handle) : handle_(handle) {}
    int32_t handle_ = -1;
};

// A bitmap record whose storage and palette, if any, are freed on exit.
class KernelBitmap {
public:
    // A record without storage; throws Failure on a shape the kernel refuses.
    KernelBitmap(const std::string& subject, int32_t width, int32_t height, int32_t bitsPerPixel);
    ~KernelBitmap();
    KernelBitmap(const KernelBitmap&) = delete;
    KernelBitmap& operator=(const KernelBitmap&) = delete;

    // Gives the record zeroed storage; throws Failure when there is none.
    void allocate(const std::string& subject);
    BitmapHandle* get() { return &bitmap_; }
    const BitmapHandle* get() const { return &bitmap_; }
    BitmapHandle* operator->() { return &bitmap_; }
    const BitmapHandle* operator->() const { return &bitmap_; }

private:
    BitmapHandle bitmap_{};
};

// A kernel bitmap list, destroyed with every item it holds.
class BitmapList {
public:
    BitmapList();  // throws Failure when the kernel has no memory for it
    ~BitmapList() { KrnDestroyBitmapList(list_); }
    BitmapList(const BitmapList&) = delete;
    BitmapList& operator=(const BitmapList&) = delete;

    // The list keeps a copy of the bitmap; throws Failure naming subject.
    void append(const std::string& subject, const BitmapHandle* bitmap);
    KrnBitmapList* get() { return list_; }

private:
    KrnBitmapList* list_ = nullptr;
};

// Removes a partly written output unless the command got to the end.
class OutputGuard {
public:
    explicit OutputGuard(std::string path) : path_(std::move(path)) {}
    ~OutputGuard();
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// True when both names lead to one existing file.
bool sameFile(const std::string& a, const std::string& b);

// Reason text for the last failed system call on a path ("No such file or
// directory"), or "" when the path looks usable.
std::string pathProblem(const std::string& path);

}  // namespace pxcli
