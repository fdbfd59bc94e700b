// .raw and null: the rows exactly as the module delivers them.
#include "outputs/png_io.h"
#include "outputs/sink.h"
#include "support/failure.h"

#include <px/results.h>

#include <cerrno>
#include <cstring>

namespace pxcli {
namespace {

class RawSink : public RowSink {
public:
    RawSink(const std::string& out, uint64_t rowBytes) : out_(out), file_(createOutputFile(out)), rowBytes_(rowBytes) {}
    void begin(const std::vector<PaletteEntry>&) override {}
    void row(const uint8_t* bytes) override {
        if (std::fwrite(bytes, 1, rowBytes_, file_.get()) != rowBytes_) fail();
    }
    void finish() override {
        if (std::fflush(file_.get()) != 0 || std::ferror(file_.get())) fail();
    }

private:
    [[noreturn]] void fail() {
        throw Failure(out_, std::string("write failed: ") + std::strerror(errno), RC_WRITE_FAILED);
    }
    std::string out_;
    FilePtr file_;
    size_t rowBytes_;
};

class NullSink : public RowSink {
public:
    void begin(const std::vector<PaletteEntry>&) override {}
    void row(const uint8_t*) override {}
    void finish() override {}
};

}  // namespace

std::unique_ptr<RowSink> makeRawSink(const std::string& out, uint64_t rowBytes) {
    return std::make_unique<RawSink>(out, rowBytes);
}

std::unique_ptr<RowSink> makeNullSink() { return std::make_unique<NullSink>(); }

}  // namespace pxcli
