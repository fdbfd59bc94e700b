// A document opened through the module's extension interface, and the
// pixels it delivers. Nothing here touches Python: the bindings call in
// with the interpreter's lock released while the module decodes.
#pragma once

#include <px/extension.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pxpy {

// What a load asks the module for (the fields of PxPixelRequest a host sets).
struct PixelAsk {
    int32_t source = PX_SOURCE_COMPOSITE;
    int32_t layerIndex = 0;
    int32_t sampleFormat = 0;
    int32_t space = PX_SPACE_DISPLAY;
    int32_t color = PX_COLOR_DEFAULT;
    uint32_t flags = 0;
    // PX_SOURCE_RENDER: one PX_VISIBILITY_* per layer record; empty: as the file says.
    std::vector<int8_t> visibility;
};

struct FreeBlock {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t[], FreeBlock>;

// Rows delivered by one load: `rows` rows of format.rowBytes, one after the
// other, starting at canvas row `top` of the source.
struct Pixels {
    PxPixelFormat format{};
    Block data;
    uint32_t top = 0;
    uint32_t rows = 0;
};

size_t sampleBytes(int32_t sampleFormat);

class RowStream;

class Document {
public:
    // label names the file in messages (the user's name for it).
    Document(const std::string& path, std::string label, int32_t threads);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Waits for a band iteration to stop, then closes; later calls fail.
    void close();
    bool closed() const;
    const std::string& label() const { return label_; }

    PxDocumentInfo describe();
    PxLayerDescription layer(int32_t index);
    std::optional<std::string> profile();
    // Every row of the source at once.
    Pixels load(const PixelAsk& ask);

private:
    friend class RowStream;
    // Holds the document for one call; fails when it is closed or busy
    // with a band iteration.
    std::unique_lock<std::mutex> enter(const char* what);
    void check(int32_t rc, const std::string& what) const;

    std::mutex mutex_;
    PxDocument* doc_ = nullptr;
    std::atomic<bool> closed_{false};  // read without the lock, which a load may hold long
    std::string label_;
    std::weak_ptr<RowStream> stream_;
    bool streaming_ = false;
};

// The rows of one source in bands of a given height, decoded on a thread of
// its own while the caller works on the band before: at most two bands are
// held at a time, whatever the image's height. The document serves nothing
// else until the stream ends or is stopped.
class RowStream : public std::enable_shared_from_this<RowStream> {
public:
    static std::shared_ptr<RowStream> start(const std::shared_ptr<Document>& document, const PixelAsk& ask,
                                            uint32_t band);
    ~RowStream();
    RowStream(const RowStream&) = delete;
    RowStream& operator=(const RowStream&) = delete;

    // The next band; empty when the rows are over. Throws HostError when the
    // load failed.
    std::optional<Pixels> next();
    // Ends the load early (the module is told to stop at its next row).
    void stop();

private:
    RowStream(std::shared_ptr<Document> document, const PixelAsk& ask, uint32_t band);
    void run();
    int32_t take(const PxPixelFormat& format, const void* row, uint32_t index);
    static int32_t onRow(void* context, const PxPixelFormat* format, const void* row, uint32_t index);
    void finish();

    std::shared_ptr<Document> document_;
    PixelAsk ask_;
    uint32_t band_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pixels> ready_;
    Pixels filling_;
    uint32_t expected_ = 0;
    bool done_ = false;
    std::atomic<bool> cancelled_{false};
    bool finished_ = false;
    int32_t result_ = RC_SUCCESS;
};

}  // namespace pxpy
