/*
 * Opens a document through the module's extension table and copies its pixels out, either all rows
 * in one block or band by band from a worker thread. Calls that read the document go through
 * enter(), which takes the mutex and refuses when doc_ is null or streaming_ is set. A RowStream
 * sets streaming_ when it starts and clears it in finish(), after joining its worker, which
 * decodes without the document's lock. Finished bands pass from worker to caller through a queue
 * guarded by the stream's own mutex.
 */
#include "document.h"

#include "host.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

namespace pxpy {
namespace {

std::string subjectOf(const PixelAsk& ask) {
    switch (ask.source) {
        case PX_SOURCE_COMPOSITE: return "the composite";
        case PX_SOURCE_LAYER: return "layer " + std::to_string(ask.layerIndex);
        case PX_SOURCE_LAYER_MASK: return "the mask of layer " + std::to_string(ask.layerIndex);
        case PX_SOURCE_RENDER: return "the rendering of the layers";
        default: return "source " + std::to_string(ask.source);
    }
}

// The request points into ask.visibility, so ask must stay alive and unchanged until the load
// returns.
PxPixelRequest requestFor(const PixelAsk& ask, PxPixelRowFn callback, void* context) {
    PxPixelRequest r{};
    r.structSize = sizeof r;
    r.source = ask.source;
    r.layerIndex = ask.layerIndex;
    r.sampleFormat = ask.sampleFormat;
    r.space = ask.space;
    r.color = ask.color;
    r.flags = ask.flags;
    r.rowCallback = callback;
    r.context = context;
    r.format.structSize = sizeof r.format;
    r.layerVisibility = ask.visibility.empty() ? nullptr : ask.visibility.data();
    r.layerVisibilityCount = static_cast<int32_t>(ask.visibility.size());
    return r;
}

// The module's word on the form of the rows, checked before a byte is
// copied: the host sizes its buffers from it.
bool soundFormat(const PxPixelFormat& f) {
    const size_t sample = sampleBytes(f.sampleFormat);
    if (sample == 0 || f.channels <= 0) return false;
    // 100 pixels of 3 channels in PX_SAMPLE_U16 must give 100 * 3 * 2 = 600 bytes. The product is
    // taken in 64 bits so that a large width does not wrap.
    return f.rowBytes == uint64_t{f.width} * static_cast<uint64_t>(f.channels) * sample;
}

// rows * rowBytes bytes, or null when that overflows or no memory is left.
Block allocateRows(uint64_t rowBytes, uint64_t rows) {
    if (rows != 0 && rowBytes > std::numeric_limits<size_t>::max() / rows) return nullptr;
    const size_t bytes = static_cast<size_t>(rowBytes * rows);
    // malloc(0) may return null, which callers would take for lack of memory, so an empty request
    // still gets one byte.
    return Block(static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

// Every row of one load, kept in one block.
struct WholeLoad {
    Pixels pixels;
    static int32_t onRow(void* context, const PxPixelFormat* format, const void* row, uint32_t index) {
        auto& s = *static_cast<WholeLoad*>(context);
        Pixels& p = s.pixels;
        // Empty data marks the first row, whose format sizes the block for the whole image.
        if (!p.data) {
            if (format == nullptr || !soundFormat(*format)) return RC_FAILURE;
            p.format = *format;
            p.data = allocateRows(format->rowBytes, format->height);
            if (!p.data) return RC_NO_MEMORY;
        }
        // Rows must come in order without gaps or repeats: after rows 0 and 1 only index 2 is
        // accepted. The height check keeps the copy inside the block.
        if (row == nullptr || index != p.rows || index >= p.format.height) return RC_FAILURE;
        std::memcpy(p.data.get() + size_t{index} * p.format.rowBytes, row, p.format.rowBytes);
        ++p.rows;
        return RC_SUCCESS;
    }
};

}  // namespace

size_t sampleBytes(int32_t sampleFormat) {
    switch (sampleFormat) {
        case PX_SAMPLE_U8: return 1;
        case PX_SAMPLE_U16: return 2;
        case PX_SAMPLE_F32: return 4;
        default: return 0;
    }
}

Document::Document(const std::string& path, std::string label, int32_t threads) : label_(std::move(label)) {
    const KrnFilterExtensions& e = extensions();
    PxOpenRequest request{};
    request.structSize = sizeof request;
    request.fileName = path.c_str();
    request.threads = threads;
    PxDocument* opened = nullptr;
    const int32_t rc = e.openDocument(&request, &opened);
    if (rc != RC_SUCCESS) {
        // The destructor does not run when a constructor throws, so whatever the module left in
        // opened is released here.
        e.closeDocument(opened);
        fail(label_, "cannot open the document", rc);
    }
    doc_ = opened;
}

Document::~Document() { close(); }

// The stream is looked up under the lock but stopped after the lock is released, because its
// finish() takes the same mutex and would deadlock. With doc_ null, a second close() has nothing
// to release and enter() refuses.
void Document::close() {
    std::shared_ptr<RowStream> running;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (streaming_) running = stream_.lock();
    }
    if (running) running->stop();
    std::lock_guard<std::mutex> hold(mutex_);
    if (doc_) extensions().closeDocument(doc_);
    doc_ = nullptr;
    closed_ = true;
}

bool Document::closed() const { return closed_; }

// The caller must keep the returned lock for as long as it uses doc_. A running stream makes this
// fail at once instead of waiting for the last row.
std::unique_lock<std::mutex> Document::enter(const char* what) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!doc_) fail(label_, std::string("cannot ") + what + ": the document is closed", RC_BAD_PARAMETER);
    if (streaming_)
        fail(label_, std::string("cannot ") + what + " while its rows are being iterated", RC_BAD_PARAMETER);
    return hold;
}

void Document::check(int32_t rc, const std::string& what) const {
    if (rc != RC_SUCCESS) fail(label_, what, rc);
}

PxDocumentInfo Document::describe() {
    auto hold = enter("describe the document");
    PxDocumentInfo info{};
    info.structSize = sizeof info;
    check(extensions().describeDocument(doc_, &info), "cannot describe the document");
    // Ends the name inside its array even if every byte was filled.
    info.profileName[sizeof info.profileName - 1] = '\0';
    return info;
}

PxLayerDescription Document::layer(int32_t index) {
    auto hold = enter("describe a layer");
    PxLayerDescription layer{};
    layer.structSize = sizeof layer;
    check(extensions().describeLayer(doc_, index, &layer), "cannot describe layer " + std::to_string(index));
    layer.name[sizeof layer.name - 1] = '\0';
    return layer;
}

std::optional<std::string> Document::profile() {
    auto hold = enter("read the profile");
    uint32_t size = 0;
    // Without a buffer this call asks for the size alone. The lock is held across both calls.
    check(extensions().getProfile(doc_, nullptr, 0, &size), "cannot read the embedded profile");
    if (size == 0) return std::nullopt;
    std::string bytes(size, '\0');
    uint32_t copied = 0;
    check(extensions().getProfile(doc_, bytes.data(), size, &copied), "cannot read the embedded profile");
    if (copied != size) fail(label_, "the embedded profile changed size while read", RC_FAILURE);
    return bytes;
}

Pixels Document::load(const PixelAsk& ask) {
    auto hold = enter("load pixels");
    WholeLoad whole;
    PxPixelRequest request = requestFor(ask, &WholeLoad::onRow, &whole);
    check(extensions().loadPixels(doc_, &request), "cannot load " + subjectOf(ask));
    Pixels& p = whole.pixels;
    if (!p.data) {
        // No row at all (a layer without pixels): the form alone.
        p.format = request.format;
        // Height 0 agrees with the zero rows held, whatever height the request came back with.
        p.format.height = 0;
        if (p.format.channels <= 0 || sampleBytes(p.format.sampleFormat) == 0) p.format.channels = 1;
        if (p.format.sampleFormat == 0) p.format.sampleFormat = PX_SAMPLE_U8;
        p.data = allocateRows(0, 0);
    } else if (p.rows != p.format.height) {
        fail(label_,
             "the module delivered " + std::to_string(p.rows) + " of the " + std::to_string(p.format.height) +
                 " rows of " + subjectOf(ask),
             RC_FAILURE);
    }
    // p is a reference, so without the move this would be a copy, which the owning block does not
    // allow.
    return std::move(p);
}

// ---- bands ------------------------------------------------------------------

RowStream::RowStream(std::shared_ptr<Document> document, const PixelAsk& ask, uint32_t band)
    : document_(std::move(document)), ask_(ask), band_(std::max<uint32_t>(band, 1)) {}

std::shared_ptr<RowStream> RowStream::start(const std::shared_ptr<Document>& document, const PixelAsk& ask,
                                            uint32_t band) {
    std::shared_ptr<RowStream> stream(new RowStream(document, ask, band));
    auto hold = document->enter("iterate rows");
    document->streaming_ = true;
    document->stream_ = stream;
    try {
        // The thread gets a plain pointer: a shared one would keep the stream alive from its own
        // worker, and the destructor that stops the load could not run.
        stream->worker_ = std::thread([s = stream.get()] { s->run(); });
    } catch (const std::system_error&) {
        document->streaming_ = false;
        // With no thread to join, the destructor's finish() has nothing left to do.
        stream->finished_ = true;
        fail(document->label(), "cannot start the thread that decodes the rows", RC_NO_MEMORY);
    }
    return stream;
}

RowStream::~RowStream() { stop(); }

int32_t RowStream::onRow(void* context, const PxPixelFormat* format, const void* row, uint32_t index) {
    if (format == nullptr || row == nullptr) return RC_FAILURE;
    return static_cast<RowStream*>(context)->take(*format, row, index);
}

// Copies one row into filling_ and hands the band over when it is full or the image ends. No lock
// is needed until then, since next() touches neither filling_ nor expected_.
int32_t RowStream::take(const PxPixelFormat& format, const void* row, uint32_t index) {
    if (cancelled_) return RC_FAILURE;
    if (index != expected_ || index >= format.height) return RC_FAILURE;
    if (!filling_.data) {
        // filling_.format outlives the hand-over of a band, so each new band is checked against
        // the row size of the one before.
        if (!soundFormat(format) || (expected_ > 0 && format.rowBytes != filling_.format.rowBytes)) return RC_FAILURE;
        filling_.format = format;
        filling_.top = index;
        filling_.rows = 0;
        // The last band may be shorter: 10 rows in bands of 4 give 4, 4 and 2 rows, with tops 0, 4
        // and 8.
        filling_.data = allocateRows(format.rowBytes, std::min(band_, format.height - index));
        if (!filling_.data) return RC_NO_MEMORY;
    }
    std::memcpy(filling_.data.get() + size_t{filling_.rows} * filling_.format.rowBytes, row, filling_.format.rowBytes);
    ++filling_.rows;
    ++expected_;
    if (filling_.rows < band_ && expected_ < format.height) return RC_SUCCESS;
    std::unique_lock<std::mutex> hold(mutex_);
    if (cancelled_) return RC_FAILURE;
    ready_.push_back(std::move(filling_));
    filling_ = Pixels{};
    filling_.format = format;
    changed_.notify_all();
    // One waiting band lets decoding go on; a second one blocks the module here until next() takes
    // a band or stop() cancels.
    changed_.wait(hold, [this] { return ready_.size() < 2 || cancelled_; });
    return cancelled_ ? RC_FAILURE : RC_SUCCESS;
}

void RowStream::run() {
    PxPixelRequest request = requestFor(ask_, &RowStream::onRow, this);
    // The document's mutex is not held during the load, since close() needs it to find the stream
    // it has to stop.
    int32_t rc = extensions().loadPixels(document_->doc_, &request);
    std::lock_guard<std::mutex> hold(mutex_);
    // A load that reports success after 8 of 10 rows still counts as failed.
    if (rc == RC_SUCCESS && expected_ != request.format.height) rc = RC_FAILURE;
    result_ = rc;
    done_ = true;
    changed_.notify_all();
}

std::optional<Pixels> RowStream::next() {
    if (cancelled_) {
        finish();
        return std::nullopt;
    }
    {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return !ready_.empty() || done_; });
        // Queued bands go out before the result is looked at, so rows decoded ahead of a failure
        // still reach the caller.
        if (!ready_.empty()) {
            Pixels band = std::move(ready_.front());
            ready_.pop_front();
            changed_.notify_all();
            return band;
        }
    }
    finish();
    if (result_ != RC_SUCCESS && !cancelled_) fail(document_->label(), "cannot load " + subjectOf(ask_), result_);
    return std::nullopt;
}

void RowStream::stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set under the mutex, so that a worker about to wait cannot miss the wake-up. The lock
        // must be gone before finish() joins, as the worker needs it to leave its wait.
        cancelled_ = true;
        changed_.notify_all();
    }
    finish();
}

void RowStream::finish() {
    if (finished_) return;
    finished_ = true;
    // Joining comes before streaming_ is cleared; otherwise enter() could admit a call while the
    // module is still decoding.
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> hold(document_->mutex_);
    document_->streaming_ = false;
}

}  // namespace pxpy
