#include "render/render.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "psd/layout.h"
#include "render/adjust.h"
#include "render/blend.h"
#include "render/blend_if.h"
#include "render/float_rows.h"
#include "render/global_light.h"
#include "render/effects.h"
#include "render/pattern.h"
#include "render/glow.h"
#include "render/feather.h"
#include "render/vector_path.h"

namespace pxpsd {

namespace {

constexpr int32_t kMaxColorChannels = 4;
constexpr uint64_t kMaxLevelBytes = uint64_t{256} << 20;
constexpr uint8_t kMaskFromVector = 0x08;
constexpr uint64_t kFeatherBytes = uint64_t{32} << 20;

enum OpType : uint8_t { kOpLayer, kOpAdjust, kOpOpen, kOpClose };

// One step of the per-row program, in stacking order.
struct Op {
    OpType type = kOpLayer;
    int32_t node = -1;
    bool base = false;     // the next item at its level clips to it
    bool clipped = false;  // clips to the item below it
    bool flat = false;     // a pass-through group that changes nothing by itself
    int32_t source = -1;   // its LayerSource, or -1
    int32_t pair = -1;     // an open's close and a close's open
    int32_t light = -1;    // an open's GroupLight, when the group casts shadows or glows
    bool isolate = false;  // a pass-through group drawn alone (a clipping base of plain layers)
};

// An array of objects in kernel memory that are built and destroyed in
// place (they own kernel blocks and cannot move).
template <typename T>
class KrnArray {
public:
    KrnArray() = default;
    ~KrnArray() { reset(); }
    KrnArray(const KrnArray&) = delete;
    KrnArray& operator=(const KrnArray&) = delete;
    bool allocate(uint32_t count) {
        reset();
        if (!block_.allocate(uint64_t{count} * sizeof(T) + 1)) return false;
        for (uint32_t k = 0; k < count; ++k) new (&block_[k]) T();
        count_ = count;
        return true;
    }
    void reset() {
        for (uint32_t k = 0; k < count_; ++k) block_[k].~T();
        count_ = 0;
        block_.reset();
    }
    T& operator[](size_t i) const { return block_[i]; }
    uint32_t size() const { return count_; }

private:
    KrnBlock<T> block_;
    uint32_t count_ = 0;
};

// Where one stored plane lies on the canvas.
struct Plane {
    const ChannelEntry* entry = nullptr;
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    FloatChannelRows rows;
    KrnBlock<float> line;
    bool done = false;

    int64_t width() const { return int64_t{right} - left; }
    int64_t height() const { return int64_t{bottom} - top; }
    bool empty() const { return right <= left || bottom <= top; }
};

// A stroke's source: the layer's transparency read a second time, ahead of
// the layer, 2n + 1 rows of it kept for the disc around each pixel.
struct StrokeSource {
    FloatChannelRows rows;
    KrnBlock<float> ring;
    KrnBlock<float> most, least, values, window;  // one row each, for the disc
    KrnBlock<int64_t> queue;
    int64_t hi = -1;  // the last layer row in the ring
    bool ready = false;
    VectorPath path;        // a shape's path, which its stroke follows in place of its pixels
    bool hasPath = false;
    KrnBlock<float> line;   // one canvas row of the path's coverage
};

// One mask plane and how it reads outside its rectangle.
struct MaskPlane {
    Plane plane;
    bool used = false;
    float defaultValue = 1.0f;
    float density = 1.0f;
    bool invert = false;
    MaskFeather feather;  // when active, the mask's rows come blurred from it
};

// The stored planes of one record. A record keeps up to two masks that
// multiply: the user mask and the one rendered from its vector mask.
struct LayerSource {
    Plane color[kMaxColorChannels];
    Plane alpha;
    MaskPlane masks[2];
    bool hasMask = false;
    Adjustment adjustment;
    LayerEffects effects;
    LightState light;
    StrokeSource stroke;
    PatternPaint pattern;       // a pattern overlay, or a pattern fill's pattern
    BevelSource bevel;
    SatinSource satin;
    bool solid = false;         // a fill layer drawn from its colour or gradient
    bool gradientFill = false;  // its gradient is all it shows
    float solidColor[kMaxColorChannels] = {};
    VectorPath path;            // such a layer's shape, when it has one
    bool hasPath = false;
    // The colour overlay goes onto what the layer made of its backdrop,
    // not into the layer's pixels: interior effects not blended with them.
    bool overlayAfter = false;
};

// One nesting level's rows: what is composited so far, and a clipping
// group's base with what clips to it.
struct Level {
    float* back = nullptr;
    float* clip = nullptr;
    float* own = nullptr;      // a pass-through level's own coverage, one float a pixel
    float* start = nullptr;    // the backdrop the level began with, which knockout reveals
    bool trackOwn = false;
    // A pass-through group that is a clipping base: its adjustments reach
    // only what its own layers cover.
    bool adjustOwnOnly = false;
    bool clipActive = false;
    // The base drew straight onto the backdrop (a pass-through group): what
    // clips to it does too, within the base's coverage kept in `own` of clip.
    bool clipDirect = false;
    int32_t clipBase = -1;  // the op whose mode and opacity the clipping group takes
};

int32_t findChannel(const TreeNode& node, const LayerTree& tree, int16_t id) {
    int32_t found = -1;
    for (uint16_t k = 0; k < node.channelCount; ++k)
        if (tree.channels[node.firstChannel + k].id == id) found = static_cast<int32_t>(node.firstChannel + k);
    return found;
}

void placePlane(Plane& plane, const ChannelEntry* entry, int32_t top, int32_t left, int32_t bottom, int32_t right) {
    plane.entry = entry;
    plane.top = top;
    plane.left = left;
    plane.bottom = bottom < top ? top : bottom;
    plane.right = right < left ? left : right;
}

// out[j] = the largest (or smallest) of v[j .. j + window - 1] for every j
// with a whole window, through a queue of candidate indices.
void slidingExtreme(const float* v, int64_t length, int64_t window, float* out, int64_t* queue, bool largest) {
    int64_t head = 0, tail = 0;
    for (int64_t i = 0; i < length; ++i) {
        while (tail > head && (largest ? v[queue[tail - 1]] <= v[i] : v[queue[tail - 1]] >= v[i])) --tail;
        queue[tail++] = i;
        if (queue[head] <= i - window) ++head;
        if (i >= window - 1) out[i - window + 1] = v[queue[head]];
    }
}

void scaleAlpha(float* row, int32_t x0, int32_t x1, int32_t stride, int32_t nc, float by) {
    if (by == 1.0f) return;
    for (int32_t x = x0; x < x1; ++x) row[static_cast<size_t>(x) * stride + nc] *= by;
}

class Renderer;

// Groups that cast shadows or glows in one document, nested ones
// included, past which the rest cast none: each renders its records a
// second time, with rows of its own.
constexpr int32_t kMaxGroupLights = 16;

// A group's drop shadow and outer glow come from its composite, which a
// second renderer of the group's records makes ahead of the rows the
// effects need, one row at a time.
struct GroupLight {
    GroupLight() = default;
    GroupLight(const GroupLight&) = delete;
    GroupLight& operator=(const GroupLight&) = delete;
    ~GroupLight();

    RenderJob job;
    KrnBlock<uint8_t> storage;
    Renderer* inner = nullptr;
    KrnBlock<float> alpha;  // the composite's transparency of the row made last, over the area
    int32_t stride = 1;
    int64_t nextRow = 0;    // of the canvas, for the second renderer
    TreeNode area;          // where the group's records lie, with the group's opacity
    LayerEffects effects;
    LightState state;
};

class Renderer {
public:
    explicit Renderer(const RenderJob& job) : job_(job), tree_(*job.tree), lightBudget_(&ownBudget_) {}
    // The records [firstRecord, endRecord) alone, sharing the budget of group lights.
    Renderer(const RenderJob& job, int32_t firstRecord, int32_t endRecord, int32_t* lightBudget)
        : job_(job), tree_(*job.tree), firstRecord_(firstRecord), endRecord_(endRecord), lightBudget_(lightBudget) {}

    int32_t run();
    int32_t prepare();
    int32_t renderRow(uint32_t y);

private:
    int32_t buildProgram();
    int32_t emit(Op op);
    int32_t markBases();
    void markIsolatedBases();
    int32_t prepareSources();
    int32_t prepareSource(const Op& op, LayerSource& source);
    void placeMask(MaskPlane& mask, int32_t channel, const MaskFields& fields, uint8_t density);
    int32_t placeMasks(const TreeNode& n, LayerSource& s);
    int32_t featherMask(MaskPlane& mask, double radius);
    int32_t allocateLevels();

    int32_t prepareGroupLight(Op& op, GroupLight& light);
    void groupArea(int32_t first, int32_t end, TreeNode& area) const;
    int32_t drawGroupLight(const Op& op, uint32_t y, Level& level);
    int32_t planeRow(Plane& plane, uint32_t y, const float*& values);
    int32_t maskRow(LayerSource& source, uint32_t y, int32_t x0, int32_t x1);
    int32_t layerRow(const Op& op, uint32_t y, int32_t& x0, int32_t& x1);
    void applyFillAndOverlay(const TreeNode& n, const LayerSource& s, int32_t x0, int32_t x1, uint32_t y) const;

    int32_t doLayer(const Op& op, uint32_t y, Level& level);
    int32_t drawOuterEffects(const TreeNode& n, LayerSource& s, uint32_t y, float* target);
    LightCanvas lightCanvas() const;
    int32_t drawStroke(const TreeNode& n, LayerSource& s, uint32_t y, float* target, bool under);
    int32_t drawBevel(const TreeNode& n, LayerSource& s, uint32_t y, float* target);
    int32_t drawSatin(const TreeNode& n, LayerSource& s, uint32_t y, float* target);
    float strokeShape(const TreeNode& n, const LayerSource& s, int64_t row, int64_t col) const;
    float strokeSample(const TreeNode& n, const LayerSource& s, int64_t row, int64_t col, bool grow) const;
    int32_t doAdjust(const Op& op, uint32_t y, Level& level);
    int32_t doClose(const Op& op, uint32_t y, Level& inner, Level& outer);
    void flushClip(Level& level, uint32_t y);
    void clipDirect(Level& level, float* src, int32_t x0, int32_t x1, BlendMode mode, uint32_t y);
    float baseShare(const Level& level, int32_t x) const;
    void composite(float* dst, const float* src, int32_t x0, int32_t x1, BlendMode mode, uint32_t y) const;
    void compositeOnto(Level& level, const float* src, int32_t x0, int32_t x1, BlendMode mode, uint32_t y) const;
    void compositeAtop(float* dst, const float* src, int32_t x0, int32_t x1, BlendMode mode) const;
    void quantize(float* px) const;
    void overlayOnto(Level& level, const LayerSource& s, int32_t x0, int32_t x1, uint32_t y, float opacity);
    void knockOut(Level& level, const Level& reveal, const float* src, int32_t x0, int32_t x1, BlendMode mode,
                  uint32_t y, float opacity);

    const RenderJob& job_;
    const LayerTree& tree_;
    int32_t nc_ = 0;
    int32_t stride_ = 0;
    int32_t width_ = 0;
    KrnBlock<Op> ops_;
    int32_t opCount_ = 0;
    KrnArray<LayerSource> sources_;
    KrnArray<GroupLight> groupLights_;
    int32_t firstRecord_ = 0, endRecord_ = -1;
    int32_t ownBudget_ = kMaxGroupLights;
    int32_t* lightBudget_ = nullptr;
    int32_t maxDepth_ = 0;
    KrnBlock<float> levelRows_;
    KrnBlock<Level> levels_;
    KrnBlock<float> src_;
    KrnBlock<float> maskLine_;
    PatternLibrary patterns_;
    KrnBlock<float> featherLine_;
    KrnBlock<float> knockShape_, knockRow_;  // a knockout layer's shape, and its rendering on the revealed backdrop

    bool eightBit_ = true;
    bool lab_ = false;
};

// ---- The program ----------------------------------------------------------

int32_t Renderer::emit(Op op) {
    ops_[static_cast<size_t>(opCount_++)] = op;
    return RC_SUCCESS;
}

// How a folder composites: pass-through only at full fill; a folder whose
// fill is lowered is drawn alone, as a normal group, so that its
// adjustments reach only its own layers.
BlendMode folderMode(const TreeNode& n) {
    const BlendMode mode = blendModeOf(n.blendKey);
    if (mode == BlendMode::PassThrough && n.fillOpacity != 255) return BlendMode::Normal;
    return mode;
}

// Where the order shows: a colour overlay alone among the interior effects
// of a plain layer whose own mode or the overlay's is not normal.
bool overlayGoesAfter(const Op& op, const TreeNode& n, const LayerEffects& fx) {
    if (!fx.colorOverlay || fx.gradientOverlay || n.blendInterior != 0 || op.clipped || op.base || n.knockout != 0)
        return false;
    const BlendMode mode = blendModeOf(n.blendKey);
    return (mode != BlendMode::Normal && mode != BlendMode::PassThrough) ||
           blendModeOf(fx.overlayMode) != BlendMode::Normal;
}

bool maskEnabled(const TreeNode& n) {
    const MaskFields& m = n.realMask.present ? n.realMask : n.userMask;
    return n.userMask.present && (m.flags & PX_MASK_DISABLED) == 0;
}

// Records in stacking order become the program. Hidden records and
// everything a hidden folder holds are left out; a clipped record whose
// base is hidden is hidden with it.
int32_t Renderer::buildProgram() {
    const int32_t count = tree_.count;
    if (!ops_.allocate(uint64_t{static_cast<uint32_t>(count)} * 2 * sizeof(Op) + sizeof(Op))) return RC_NO_MEMORY;
    KrnBlock<uint8_t> baseHidden;  // per open level
    if (!baseHidden.allocate(uint64_t{static_cast<uint32_t>(count)} + 2)) return RC_NO_MEMORY;
    int32_t depth = 0;
    baseHidden[0] = 0;
    const int32_t end = endRecord_ < 0 ? count : std::min(endRecord_, count);
    for (int32_t i = firstRecord_; i < end; ++i) {
        const TreeNode& n = tree_.nodes[static_cast<size_t>(i)];
        if (n.section == kSectionMarker) {
            if (n.match < 0) continue;
            const TreeNode& folder = tree_.nodes[static_cast<size_t>(n.match)];
            if (!folder.visible) {
                baseHidden[static_cast<size_t>(depth)] = 1;
                i = n.match;
                continue;
            }
            baseHidden[static_cast<size_t>(depth)] = 0;
            Op op;
            op.type = kOpOpen;
            op.node = n.match;
            emit(op);
            ++depth;
            baseHidden[static_cast<size_t>(depth)] = 0;
            continue;
        }
        if (n.section == kSectionOpenFolder || n.section == kSectionClosedFolder) {
            if (n.match < 0) continue;
            Op op;
            op.type = kOpClose;
            op.node = i;
            emit(op);
            if (depth > 0) --depth;
            continue;
        }
        const bool clipped = n.clipping != 0;
        if (!n.visible) {
            if (!clipped) baseHidden[static_cast<size_t>(depth)] = 1;
            continue;
        }
        if (clipped && baseHidden[static_cast<size_t>(depth)]) continue;
        if (!clipped) baseHidden[static_cast<size_t>(depth)] = 0;
        Op op;
        op.type = n.kind == PX_LAYER_ADJUSTMENT ? kOpAdjust : kOpLayer;
        op.node = i;
        op.clipped = clipped;
        emit(op);
    }
    return markBases();
}

// An item is a clipping base when the next item at its level is clipped;
// an item that clips to nothing is drawn as a plain one.
int32_t Renderer::markBases() {
    KrnBlock<int32_t> openAt;
    if (!openAt.allocate(uint64_t{static_cast<uint32_t>(opCount_)} * sizeof(int32_t) + 4)) return RC_NO_MEMORY;
    int32_t depth = 0;
    for (int32_t j = 0; j < opCount_; ++j) {
        Op& op = ops_[static_cast<size_t>(j)];
        if (op.type == kOpOpen) openAt[static_cast<size_t>(depth++)] = j;
        if (op.type == kOpClose && depth > 0) {
            --depth;
            op.pair = openAt[static_cast<size_t>(depth)];
            ops_[static_cast<size_t>(op.pair)].pair = j;
        }
        if (op.type == kOpOpen) continue;
        const int32_t next = j + 1;
        if (next >= opCount_) continue;
        const Op& n = ops_[static_cast<size_t>(next)];
        if (n.type == kOpLayer || n.type == kOpAdjust) {
            if (n.clipped) op.base = op.type != kOpAdjust;
        }
    }
    // A clipped item right after an open, or after an adjustment, has no base.
    bool haveBase = false;
    for (int32_t j = 0; j < opCount_; ++j) {
        Op& op = ops_[static_cast<size_t>(j)];
        if (op.type == kOpOpen) {
            haveBase = false;
            continue;
        }
        if (op.clipped) {
            if (!haveBase) op.clipped = false;
            continue;
        }
        haveBase = op.base;
    }
    // Groups that hold a knockout layer keep their level: it keeps the
    // backdrop the group began with.
    KrnBlock<uint8_t> knocks;  // per op: an open whose group holds knockout
    if (!knocks.allocate(uint64_t{static_cast<uint32_t>(opCount_)} + 1)) return RC_NO_MEMORY;
    std::memset(knocks.get(), 0, static_cast<size_t>(opCount_) + 1);
    depth = 0;
    for (int32_t j = 0; j < opCount_; ++j) {
        const Op& op = ops_[static_cast<size_t>(j)];
        if (op.type == kOpOpen) openAt[static_cast<size_t>(depth++)] = j;
        if (op.type == kOpClose && depth > 0) {
            --depth;
            if (depth > 0 && knocks[static_cast<size_t>(openAt[static_cast<size_t>(depth)])])
                knocks[static_cast<size_t>(openAt[static_cast<size_t>(depth - 1)])] = 1;
        }
        if (op.type == kOpLayer && depth > 0 && tree_.nodes[static_cast<size_t>(op.node)].knockout != 0)
            knocks[static_cast<size_t>(openAt[static_cast<size_t>(depth - 1)])] = 1;
    }
    // Pass-through groups at full opacity without a mask need no level.
    for (int32_t j = 0; j < opCount_; ++j) {
        Op& op = ops_[static_cast<size_t>(j)];
        if (op.type != kOpClose || op.base) continue;
        if (op.pair >= 0 && knocks[static_cast<size_t>(op.pair)]) continue;
        const TreeNode& n = tree_.nodes[static_cast<size_t>(op.node)];
        if (folderMode(n) != BlendMode::PassThrough) continue;
        if (n.opacity != 255 || n.fillOpacity != 255 || maskEnabled(n)) continue;
        op.flat = true;
        if (op.pair >= 0) ops_[static_cast<size_t>(op.pair)].flat = true;
    }
    markIsolatedBases();
    return RC_SUCCESS;
}

// A pass-through group that is a clipping base and holds only normal
// layers looks the same drawn alone, and what clips to it then goes onto
// its own layers, not onto the backdrop they cover.
void Renderer::markIsolatedBases() {
    for (int32_t j = 0; j < opCount_; ++j) {
        Op& op = ops_[static_cast<size_t>(j)];
        if (op.type != kOpClose || !op.base || op.pair < 0) continue;
        if (folderMode(tree_.nodes[static_cast<size_t>(op.node)]) != BlendMode::PassThrough) continue;
        bool plain = true;
        for (int32_t k = op.pair + 1; k < j && plain; ++k) {
            const Op& inner = ops_[static_cast<size_t>(k)];
            const TreeNode& n = tree_.nodes[static_cast<size_t>(inner.node)];
            const BlendMode mode = inner.type == kOpLayer ? blendModeOf(n.blendKey) : folderMode(n);
            if (inner.type == kOpAdjust || n.knockout != 0 || n.hasBlendIf ||
                (mode != BlendMode::Normal && mode != BlendMode::PassThrough))
                plain = false;
        }
        op.isolate = plain;
        ops_[static_cast<size_t>(op.pair)].isolate = plain;
    }
}

int32_t Renderer::prepareSource(const Op& op, LayerSource& s) {
    const TreeNode& n = tree_.nodes[static_cast<size_t>(op.node)];
    if (op.type == kOpLayer) {
        for (int32_t k = 0; k < nc_; ++k) {
            const int32_t c = findChannel(n, tree_, static_cast<int16_t>(k));
            placePlane(s.color[k], c >= 0 ? &tree_.channels[static_cast<size_t>(c)] : nullptr, n.top, n.left,
                       n.bottom, n.right);
        }
        const int32_t a = findChannel(n, tree_, kChannelTransparency);
        placePlane(s.alpha, a >= 0 ? &tree_.channels[static_cast<size_t>(a)] : nullptr, n.top, n.left, n.bottom,
                   n.right);
        if (int32_t rc = readLayerEffects(job_.file, n, job_.header.mode, s.effects, job_.light.angle);
            rc != RC_SUCCESS)
            return rc;
        if (int32_t rc = placePattern(job_.file, job_.header, n, s.effects.pattern, patterns_, s.pattern);
            rc != RC_SUCCESS)
            return rc;
        if (s.effects.bevel.globalLight) {
            s.effects.bevel.angle = job_.light.angle;
            s.effects.bevel.altitude = job_.light.altitude;
        }
        s.overlayAfter =
            !s.pattern.active() && !hasInnerLight(s.effects.light) && overlayGoesAfter(op, n, s.effects);
        // A fill or shape layer whose pixels were not stored is drawn from
        // its fill, within its path when it has one.
        const bool filled = n.kind == PX_LAYER_FILL || n.kind == PX_LAYER_SHAPE;
        if (filled && (n.right <= n.left || n.bottom <= n.top)) {
            if (int32_t rc = readFillColor(job_.file, n, job_.header.mode, s.solidColor, s.solid); rc != RC_SUCCESS)
                return rc;
            if (!s.solid) {
                if (int32_t rc = readFillGradient(job_.file, n, job_.header.mode, s.effects, s.gradientFill);
                    rc != RC_SUCCESS)
                    return rc;
                s.solid = s.gradientFill;
            }
            if (!s.solid) {
                PatternRequest fill;
                if (int32_t rc = readFillPatternRequest(job_.file, n, fill); rc != RC_SUCCESS) return rc;
                if (int32_t rc = placePattern(job_.file, job_.header, n, fill, patterns_, s.pattern); rc != RC_SUCCESS)
                    return rc;
                s.solid = s.gradientFill = s.pattern.active();
            }
            if (s.solid && n.hasVectorMask) {
                const int32_t rc = s.path.read(job_.file, n.vectorMask, job_.header.rows, job_.header.columns);
                if (rc == RC_NO_MEMORY) return rc;
                s.hasPath = rc == RC_SUCCESS;
                if (!s.hasPath) s.solid = false;  // a shape we cannot draw shows nothing
            }
        }
    }
    if (op.type == kOpAdjust) {
        if (int32_t rc = readAdjustment(job_.file, n, job_.header.mode, nc_, s.adjustment); rc != RC_SUCCESS)
            return rc;
    }
    return placeMasks(n, s);
}

// Which stored planes mask the record. With a vector mask drawn into the
// user mask's channel (-2), that channel is the vector and the user mask
// together; the user's own (-3) is stored beside it. The two take their own
// density and feather, so they are kept apart when either has any: the
// user mask from -3, the vector from its path.
int32_t Renderer::placeMasks(const TreeNode& n, LayerSource& s) {
    if (!maskEnabled(n)) return RC_SUCCESS;
    const int32_t real = n.realMask.present ? findChannel(n, tree_, kChannelRealUserMask) : -1;
    const int32_t user = findChannel(n, tree_, kChannelUserMask);
    const uint8_t userDensity = n.userMask.density;
    const double userFeather = n.userMask.feather;
    s.hasMask = true;
    if ((n.userMask.flags & kMaskFromVector) == 0) {
        placeMask(s.masks[0], real >= 0 ? real : user, real >= 0 ? n.realMask : n.userMask, userDensity);
        return featherMask(s.masks[0], userFeather);
    }
    const bool plainVector = n.vectorDensity == 255 && !(n.vectorFeather > 0);
    if (real >= 0) {
        placeMask(s.masks[1], real, n.realMask, userDensity);
        if (int32_t rc = featherMask(s.masks[1], userFeather); rc != RC_SUCCESS) return rc;
    }
    if (n.drawsItsShape) {
        // A shape layer's pixels already hold its path: drawing it again
        // would thin the edges. A faded or feathered path shows the fill
        // beyond it, so the fill then covers the canvas through the
        // pixels' own coverage.
        if (plainVector) return RC_SUCCESS;
        const int32_t alpha = findChannel(n, tree_, kChannelTransparency);
        if (int32_t rc = readFillColor(job_.file, n, job_.header.mode, s.solidColor, s.solid); rc != RC_SUCCESS)
            return rc;
        if (!s.solid || alpha < 0) {
            s.solid = false;
            placeMask(s.masks[0], user, n.userMask, n.vectorDensity);
            return RC_SUCCESS;
        }
        MaskFields shape;
        shape.top = n.top;
        shape.left = n.left;
        shape.bottom = n.bottom;
        shape.right = n.right;
        placeMask(s.masks[0], alpha, shape, n.vectorDensity);
        s.masks[0].feather.usePlane(s.masks[0].plane.entry, n.top, n.left, n.bottom, n.right, 0.0f, job_.file,
                                    job_.header.depth, job_.header.version);
        return s.masks[0].feather.prepare(n.vectorFeather, width_, kFeatherBytes);
    }
    if (real < 0 || (plainVector && userDensity == 255 && !(userFeather > 0))) {
        // -2 alone is the whole mask: the vector by itself, or both as drawn.
        if (real >= 0) s.masks[1].used = false;
        placeMask(s.masks[0], user, n.userMask, n.vectorDensity);
        return featherMask(s.masks[0], n.vectorFeather);
    }
    placeMask(s.masks[0], user, n.userMask, n.vectorDensity);
    if (!n.hasVectorMask) return RC_SUCCESS;
    if (!s.hasPath) {
        const int32_t rc = s.path.read(job_.file, n.vectorMask, job_.header.rows, job_.header.columns);
        if (rc == RC_NO_MEMORY) return rc;
        s.hasPath = rc == RC_SUCCESS;
    }
    if (!s.hasPath) return RC_SUCCESS;
    s.masks[0].feather.usePath(&s.path, job_.header.rows);
    return s.masks[0].feather.prepare(n.vectorFeather, width_, kFeatherBytes);
}

int32_t Renderer::featherMask(MaskPlane& mask, double radius) {
    if (!mask.used || !(radius > 0)) return RC_SUCCESS;
    mask.feather.usePlane(mask.plane.entry, mask.plane.top, mask.plane.left, mask.plane.bottom, mask.plane.right,
                          mask.defaultValue, job_.file, job_.header.depth, job_.header.version);
    return mask.feather.prepare(radius, width_, kFeatherBytes);
}

void Renderer::placeMask(MaskPlane& mask, int32_t channel, const MaskFields& fields, uint8_t density) {
    mask.used = true;
    mask.defaultValue = fields.defaultColor / 255.0f;
    mask.invert = (fields.flags & PX_MASK_INVERT) != 0;
    mask.density = density / 255.0f;
    placePlane(mask.plane, channel >= 0 ? &tree_.channels[static_cast<size_t>(channel)] : nullptr, fields.top,
               fields.left, fields.bottom, fields.right);
}

int32_t Renderer::prepareSources() {
    int32_t count = 0;
    for (int32_t j = 0; j < opCount_; ++j) {
        const Op& op = ops_[static_cast<size_t>(j)];
        if (op.type != kOpOpen && !op.flat) ++count;
    }
    if (!sources_.allocate(static_cast<uint32_t>(count))) return RC_NO_MEMORY;
    int32_t next = 0;
    for (int32_t j = 0; j < opCount_; ++j) {
        Op& op = ops_[static_cast<size_t>(j)];
        if (op.type == kOpOpen || op.flat) continue;
        op.source = next++;
        if (int32_t rc = prepareSource(op, sources_[static_cast<size_t>(op.source)]); rc != RC_SUCCESS) return rc;
    }
    int32_t groups = 0;
    for (int32_t j = 0; j < opCount_ && groups < *lightBudget_; ++j) {
        const Op& op = ops_[static_cast<size_t>(j)];
        if (op.type == kOpOpen && tree_.nodes[static_cast<size_t>(op.node)].effects.present()) ++groups;
    }
    if (groups == 0) return RC_SUCCESS;
    *lightBudget_ -= groups;
    if (!groupLights_.allocate(static_cast<uint32_t>(groups))) return RC_NO_MEMORY;
    next = 0;
    for (int32_t j = 0; j < opCount_ && next < groups; ++j) {
        Op& op = ops_[static_cast<size_t>(j)];
        if (op.type != kOpOpen || !tree_.nodes[static_cast<size_t>(op.node)].effects.present()) continue;
        GroupLight& light = groupLights_[static_cast<size_t>(next)];
        if (int32_t rc = prepareGroupLight(op, light); rc != RC_SUCCESS) return rc;
        if (light.inner != nullptr) op.light = next;
        ++next;
    }
    return RC_SUCCESS;
}

GroupLight::~GroupLight() {
    if (inner != nullptr) inner->~Renderer();
}

int32_t keepGroupAlpha(void* context, const float* row, uint32_t) {
    GroupLight& light = *static_cast<GroupLight*>(context);
    for (int64_t x = light.area.left; x < light.area.right; ++x)
        light.alpha[static_cast<size_t>(x - light.area.left)] = row[x * light.stride + light.stride - 1];
    return RC_SUCCESS;
}

// Row `row` of the group's area: the composite's rows are made in turn
// down to it.
int32_t fetchGroupAlpha(void* context, int64_t row, float* alpha) {
    GroupLight& light = *static_cast<GroupLight*>(context);
    const int64_t y = int64_t{light.area.top} + row;
    while (light.nextRow <= y) {
        if (int32_t rc = light.inner->renderRow(static_cast<uint32_t>(light.nextRow++)); rc != RC_SUCCESS) return rc;
    }
    std::memcpy(alpha, light.alpha.get(), static_cast<size_t>(light.area.right - light.area.left) * sizeof(float));
    return RC_SUCCESS;
}

// The canvas rectangle the records [first, end) can cover: their union,
// or the whole canvas when a fill is drawn without stored pixels.
void Renderer::groupArea(int32_t first, int32_t end, TreeNode& area) const {
    const int32_t rows = static_cast<int32_t>(std::min<uint32_t>(job_.header.rows, INT32_MAX));
    area.left = width_;
    area.top = rows;
    area.right = area.bottom = 0;
    for (int32_t i = first; i < end; ++i) {
        const TreeNode& n = tree_.nodes[static_cast<size_t>(i)];
        if (n.section != kSectionNone) continue;
        const bool empty = n.right <= n.left || n.bottom <= n.top;
        if (empty && (n.kind == PX_LAYER_FILL || n.kind == PX_LAYER_SHAPE)) {
            area.left = area.top = 0;
            area.right = width_;
            area.bottom = rows;
            return;
        }
        if (empty) continue;
        area.left = std::min(area.left, std::max(n.left, 0));
        area.top = std::min(area.top, std::max(n.top, 0));
        area.right = std::max(area.right, std::min(n.right, width_));
        area.bottom = std::max(area.bottom, std::min(n.bottom, rows));
    }
}

// The group's records between its marker and its folder record render on
// their own for its shadows and glows.
int32_t Renderer::prepareGroupLight(Op& op, GroupLight& light) {
    const TreeNode& folder = tree_.nodes[static_cast<size_t>(op.node)];
    if (int32_t rc = readLayerEffects(job_.file, folder, job_.header.mode, light.effects, job_.light.angle);
        rc != RC_SUCCESS)
        return rc;
    if (!light.effects.light.dropShadow.on && !light.effects.light.outerGlow.on) return RC_SUCCESS;
    if (folder.match < 0 || folder.match >= op.node) return RC_SUCCESS;
    groupArea(folder.match + 1, op.node, light.area);
    if (light.area.right <= light.area.left || light.area.bottom <= light.area.top) return RC_SUCCESS;
    light.area.opacity = folder.opacity;
    light.stride = stride_;
    light.job = job_;
    light.job.row = keepGroupAlpha;
    light.job.context = &light;
    if (!light.alpha.allocate(uint64_t{static_cast<uint32_t>(width_)} * sizeof(float) + 4) ||
        !light.storage.allocate(sizeof(Renderer)))
        return RC_NO_MEMORY;
    Renderer* inner = new (light.storage.get()) Renderer(light.job, folder.match + 1, op.node, lightBudget_);
    light.inner = inner;
    return inner->prepare();
}

// The group's drop shadow and outer glow of row y onto the backdrop its
// layers are about to reach.
int32_t Renderer::drawGroupLight(const Op& op, uint32_t y, Level& level) {
    GroupLight& light = groupLights_[static_cast<size_t>(op.light)];
    auto paint = [](void* self, float* dst, const float* src, int32_t x0, int32_t x1, const char (&mode)[4],
                    uint32_t row) { static_cast<const Renderer*>(self)->composite(dst, src, x0, x1, blendModeOf(mode), row); };
    MatteSource source;
    source.fetch = fetchGroupAlpha;
    source.context = &light;
    return drawOuterLight(lightCanvas(), light.area, source, light.effects.light, light.state, y, level.back, paint,
                          this);
}

int32_t Renderer::allocateLevels() {
    int32_t depth = 0;
    maxDepth_ = 1;
    for (int32_t j = 0; j < opCount_; ++j) {
        const Op& op = ops_[static_cast<size_t>(j)];
        if (op.flat) continue;
        if (op.type == kOpOpen && ++depth + 1 > maxDepth_) maxDepth_ = depth + 1;
        if (op.type == kOpClose && depth > 0) --depth;
    }
    const uint64_t rowFloats = uint64_t{static_cast<uint32_t>(width_)} * static_cast<uint32_t>(stride_);
    const uint64_t levelFloats = rowFloats * 3 + static_cast<uint32_t>(width_);
    const uint64_t bytes = levelFloats * sizeof(float) * static_cast<uint32_t>(maxDepth_);
    if (bytes > kMaxLevelBytes) return RC_NO_MEMORY;
    if (!levelRows_.allocate(bytes)) return RC_NO_MEMORY;
    if (!levels_.allocate(uint64_t{static_cast<uint32_t>(maxDepth_)} * sizeof(Level))) return RC_NO_MEMORY;
    for (int32_t d = 0; d < maxDepth_; ++d) {
        Level* level = new (&levels_[static_cast<size_t>(d)]) Level();
        level->back = levelRows_.get() + levelFloats * static_cast<uint32_t>(d);
        level->clip = level->back + rowFloats;
        level->own = level->clip + rowFloats;
        level->start = level->own + static_cast<uint32_t>(width_);
    }
    if (!src_.allocate(rowFloats * sizeof(float))) return RC_NO_MEMORY;
    if (!maskLine_.allocate(uint64_t{static_cast<uint32_t>(width_)} * sizeof(float))) return RC_NO_MEMORY;
    if (!featherLine_.allocate(uint64_t{static_cast<uint32_t>(width_)} * sizeof(float))) return RC_NO_MEMORY;
    if (!knockShape_.allocate(uint64_t{static_cast<uint32_t>(width_)} * sizeof(float)) ||
        !knockRow_.allocate(rowFloats * sizeof(float)))
        return RC_NO_MEMORY;

    return RC_SUCCESS;
}

// ---- Pixels ---------------------------------------------------------------

// 8-bit documents keep 8-bit coverage and premultiplied colour between
// layers, as the file's own rendering does.
void Renderer::quantize(float* px) const {
    if (!eightBit_) return;
    const float a = std::nearbyint(px[nc_] * 255.0f);
    px[nc_] = a * (1.0f / 255.0f);
    if (a <= 0.0f) return;
    for (int32_t k = 0; k < nc_; ++k) px[k] = std::nearbyint(px[k] * a) / a;
}

// Dissolve keeps a pixel whole or drops it, with the layer's coverage as
// the chance; the pattern is fixed per canvas position.
float dissolveThreshold(int32_t x, uint32_t y) {
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ (y * 0x85EBCA77u);
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return (h & 0xFFFFFF) / 16777216.0f;
}

void Renderer::composite(float* dst, const float* src, int32_t x0, int32_t x1, BlendMode mode, uint32_t y) const {
    float blended[kMaxColorChannels];
    for (int32_t x = x0; x < x1; ++x) {
        const float* s = src + static_cast<size_t>(x) * stride_;
        float* d = dst + static_cast<size_t>(x) * stride_;
        float as = s[nc_];
        if (mode == BlendMode::Dissolve) as = as > dissolveThreshold(x, y) ? 1.0f : 0.0f;
        if (as <= 0.0f) continue;
        const float ab = d[nc_];
        // An opaque normal source, or any source over nothing, is itself.
        if (ab <= 0.0f || (as >= 1.0f && mode == BlendMode::Normal)) {
            for (int32_t k = 0; k < nc_; ++k) d[k] = s[k];
            d[nc_] = as;
            quantize(d);
            continue;
        }
        const float ar = as + ab - as * ab;
        if (mode == BlendMode::Normal || mode == BlendMode::Dissolve) {
            for (int32_t k = 0; k < nc_; ++k) blended[k] = s[k];
        } else {
            blendPixel(mode, d, s, blended, nc_, lab_);
        }
        const float wb = ab * (1.0f - as), ws = as * (1.0f - ab), wm = as * ab;
        for (int32_t k = 0; k < nc_; ++k) d[k] = (wb * d[k] + ws * s[k] + wm * blended[k]) / ar;
        d[nc_] = ar;
        quantize(d);
    }
}

// Composites onto a level's backdrop and adds to its own coverage.
void Renderer::compositeOnto(Level& level, const float* src, int32_t x0, int32_t x1, BlendMode mode,
                             uint32_t y) const {
    composite(level.back, src, x0, x1, mode, y);
    if (!level.trackOwn) return;
    for (int32_t x = x0; x < x1; ++x) {
        const float as = src[static_cast<size_t>(x) * stride_ + nc_];
        float& o = level.own[static_cast<size_t>(x)];
        o = o + as - o * as;
    }
}

// The source drawn only where the destination has coverage, which it keeps.
void Renderer::compositeAtop(float* dst, const float* src, int32_t x0, int32_t x1, BlendMode mode) const {
    float blended[kMaxColorChannels];
    for (int32_t x = x0; x < x1; ++x) {
        const float* s = src + static_cast<size_t>(x) * stride_;
        float* d = dst + static_cast<size_t>(x) * stride_;
        const float as = s[nc_];
        if (as <= 0.0f || d[nc_] <= 0.0f) continue;
        if (mode == BlendMode::Normal || mode == BlendMode::Dissolve) {
            for (int32_t k = 0; k < nc_; ++k) blended[k] = s[k];
        } else {
            blendPixel(mode, d, s, blended, nc_, lab_);
        }
        for (int32_t k = 0; k < nc_; ++k) d[k] = d[k] + as * (blended[k] - d[k]);
        quantize(d);
    }
}

// The row of a plane for canvas row y, or null values when y is outside.
int32_t Renderer::planeRow(Plane& plane, uint32_t y, const float*& values) {
    values = nullptr;
    if (plane.entry == nullptr || plane.empty() || plane.done) return RC_SUCCESS;
    const int64_t r = int64_t{y} - plane.top;
    if (r < 0 || r >= int64_t{plane.height()}) return RC_SUCCESS;
    if (!plane.rows.isOpen()) {
        // The kernel's bitmaps and rows are at most 2^31 - 1 samples a side.
        if (plane.width() > INT32_MAX || plane.height() > INT32_MAX) return RC_BAD_FORMAT;
        const uint32_t width = static_cast<uint32_t>(plane.width());
        if (int32_t rc = plane.rows.open(job_.file, *plane.entry, width, static_cast<uint32_t>(plane.height()),
                                         job_.header.depth, job_.header.version);
            rc != RC_SUCCESS)
            return rc;
        if (!plane.line.allocate(uint64_t{width} * sizeof(float) + 4)) return RC_NO_MEMORY;
    }
    if (int32_t rc = plane.rows.readRow(static_cast<uint32_t>(r), plane.line.get()); rc != RC_SUCCESS) return rc;
    values = plane.line.get();
    if (r + 1 == int64_t{plane.height()} || int64_t{y} + 1 >= int64_t{job_.header.rows}) {
        // Kept until this row is used; the next call sees it done.
        plane.done = true;
    }
    return RC_SUCCESS;
}

// The masks over canvas columns [x0, x1) of row y into maskLine_.
int32_t Renderer::maskRow(LayerSource& s, uint32_t y, int32_t x0, int32_t x1) {
    float* m = maskLine_.get();
    for (int32_t x = x0; x < x1; ++x) m[x] = 1.0f;
    for (MaskPlane& mask : s.masks) {
        if (!mask.used) continue;
        const float* values = nullptr;
        int32_t left = mask.plane.left, right = mask.plane.right;
        if (mask.feather.active()) {
            if (int32_t rc = mask.feather.row(y, featherLine_.get()); rc != RC_SUCCESS) return rc;
            values = featherLine_.get();
            left = 0;
            right = width_;
        } else if (int32_t rc = planeRow(mask.plane, y, values); rc != RC_SUCCESS) {
            return rc;
        }
        for (int32_t x = x0; x < x1; ++x) {
            float v = mask.defaultValue;
            if (values != nullptr && x >= left && x < right) v = values[x - left];
            if (mask.invert) v = 1.0f - v;
            m[x] *= 1.0f - mask.density * (1.0f - v);
        }
        if (mask.plane.done) mask.plane.rows.close();
    }
    return RC_SUCCESS;
}

// The layer's colour and coverage (with mask and fill, not opacity) over
// [x0, x1) of src_; x0 == x1 when the row holds nothing of it.
int32_t Renderer::layerRow(const Op& op, uint32_t y, int32_t& x0, int32_t& x1) {
    const TreeNode& n = tree_.nodes[static_cast<size_t>(op.node)];
    LayerSource& s = sources_[static_cast<size_t>(op.source)];
    x0 = x1 = 0;
    float* src = src_.get();
    if (s.solid) {
        // A fill layer without stored pixels covers the canvas, or its path.
        x1 = width_;
        float* cover = maskLine_.get();
        if (s.hasPath) {
            s.path.coverRow(y, cover);
            const float density = n.vectorDensity / 255.0f;
            for (int32_t x = 0; x < width_; ++x) cover[x] = 1.0f - density * (1.0f - cover[x]);
        }
        for (int32_t x = 0; x < width_; ++x) {
            float* p = src + static_cast<size_t>(x) * stride_;
            for (int32_t k = 0; k < nc_; ++k) p[k] = s.solidColor[k];
            p[nc_] = s.hasPath ? cover[x] : 1.0f;
        }
    } else {
        if (int64_t{y} < n.top || int64_t{y} >= n.bottom || n.right <= n.left) return RC_SUCCESS;
        x0 = n.left < 0 ? 0 : n.left;
        x1 = n.right > width_ ? width_ : n.right;
        if (x0 >= x1) {
            x0 = x1 = 0;
            return RC_SUCCESS;
        }
        for (int32_t k = 0; k < nc_; ++k) {
            const float* values = nullptr;
            if (int32_t rc = planeRow(s.color[k], y, values); rc != RC_SUCCESS) return rc;
            for (int32_t x = x0; x < x1; ++x)
                src[static_cast<size_t>(x) * stride_ + k] = values != nullptr ? values[x - n.left] : 0.0f;
            if (s.color[k].done) s.color[k].rows.close();
        }
        const float* alpha = nullptr;
        if (int32_t rc = planeRow(s.alpha, y, alpha); rc != RC_SUCCESS) return rc;
        for (int32_t x = x0; x < x1; ++x)
            src[static_cast<size_t>(x) * stride_ + nc_] = alpha != nullptr ? alpha[x - n.left] : 1.0f;
        if (s.alpha.done) s.alpha.rows.close();
    }
    if (s.hasMask) {
        if (int32_t rc = maskRow(s, y, x0, x1); rc != RC_SUCCESS) return rc;
        for (int32_t x = x0; x < x1; ++x) src[static_cast<size_t>(x) * stride_ + nc_] *= maskLine_[static_cast<size_t>(x)];
    }
    if (!s.solid && hasInnerLight(s.effects.light)) {
        MatteSource source;
        source.alpha = s.alpha.entry;
        if (int32_t rc = prepareInnerLight(lightCanvas(), n, source, s.effects.light, s.light, y); rc != RC_SUCCESS)
            return rc;
    }
    if (n.knockout != 0 || s.overlayAfter) {
        for (int32_t x = x0; x < x1; ++x) knockShape_[static_cast<size_t>(x)] = src[static_cast<size_t>(x) * stride_ + nc_];
    }
    applyFillAndOverlay(n, s, x0, x1, y);
    return RC_SUCCESS;
}

// Within the layer's shape, its own pixels show at the fill opacity and the
// overlay effects (gradient, then colour) at their own opacity, whatever
// the fill.
void Renderer::applyFillAndOverlay(const TreeNode& n, const LayerSource& s, int32_t x0, int32_t x1,
                                   uint32_t y) const {
    float* src = src_.get();
    const float fill = n.fillOpacity / 255.0f;
    const LayerEffects& fx = s.effects;
    if ((!fx.colorOverlay && !fx.gradientOverlay && !s.pattern.active() && !hasInnerLight(fx.light)) ||
        s.overlayAfter) {
        scaleAlpha(src, x0, x1, stride_, nc_, fill);
        return;
    }
    // The gradient runs across the layer's rectangle (the canvas for a
    // fill layer drawn from its colour).
    const bool canvas = s.solid;
    const float left = canvas ? 0.0f : static_cast<float>(n.left), right = canvas ? width_ : static_cast<float>(n.right);
    const float top = canvas ? 0.0f : static_cast<float>(n.top);
    const float bottom = canvas ? static_cast<float>(job_.header.rows) : static_cast<float>(n.bottom);
    const float radians = fx.angle * 3.14159265358979f / 180.0f;
    const float dx = std::cos(radians), dy = -std::sin(radians);
    // A fill layer's gradient spans the canvas as the stored pixels show;
    // an overlay's ends where its line leaves the layer's rectangle.
    const float half = (canvas ? 0.5f * (std::fabs((right - left) * dx) + std::fabs((bottom - top) * dy))
                               : gradientHalfLength(right - left, bottom - top, dx, dy)) *
                       fx.scale;
    const float cx = 0.5f * (left + right), cy = 0.5f * (top + bottom);
    const float py = static_cast<float>(y) + 0.5f - cy;
    float blended[kMaxColorChannels], color[kMaxColorChannels];
    for (int32_t x = x0; x < x1; ++x) {
        float* p = src + static_cast<size_t>(x) * stride_;
        float cover = s.gradientFill ? 0.0f : fill;
        auto overlay = [&](const float* c, float opacity, BlendMode mode) {
            if (opacity <= 0.0f) return;
            blendPixel(mode, p, c, blended, nc_);
            const float next = cover + opacity - cover * opacity;
            for (int32_t k = 0; k < nc_; ++k) p[k] = (cover * (1.0f - opacity) * p[k] + opacity * blended[k]) / next;
            cover = next;
        };
        if (s.pattern.active()) {
            float opacity = 1.0f;
            s.pattern.sample(x, y, color, opacity);
            overlay(color, opacity * s.pattern.opacity * (s.gradientFill ? fill : 1.0f), blendModeOf(s.pattern.mode));
        }
        if (fx.gradientOverlay && half > 0.0f) {
            const float strength = s.gradientFill ? fill : 1.0f;
            const float px = static_cast<float>(x) + 0.5f - cx;
            // Linear runs across the length; reflected from the centre out
            // both ways; radial with the distance from the centre.
            float t = (px * dx + py * dy) / (2.0f * half) + 0.5f;
            if (std::memcmp(fx.gradientStyle, "Rflc", 4) == 0) t = std::fabs(px * dx + py * dy) / half;
            if (std::memcmp(fx.gradientStyle, "Rdl ", 4) == 0) t = std::sqrt(px * px + py * py) / half;
            t = std::clamp(t, 0.0f, 1.0f);
            if (fx.reverse) t = 1.0f - t;
            float opacity = 1.0f;
            gradientAt(fx.gradient, t, nc_, color, opacity);
            overlay(color, opacity * fx.gradientOpacity * strength, blendModeOf(fx.gradientMode));
        }
        if (fx.colorOverlay) overlay(fx.overlayColor, fx.overlayOpacity, blendModeOf(fx.overlayMode));
        for (int32_t k = 0; k < 2; ++k) {
            const float* c = nullptr;
            const char* key = nullptr;
            float opacity = 0.0f;
            if (innerLightAt(n, fx.light, s.light, k, x, c, opacity, key)) overlay(c, opacity, blendModeOf(key));
        }
        p[nc_] *= cover;
    }
}

// The colour overlay over the layer's shape (coverage before fill), in its
// own mode onto the backdrop the layer was composited onto.
void Renderer::overlayOnto(Level& level, const LayerSource& s, int32_t x0, int32_t x1, uint32_t y, float opacity) {
    const LayerEffects& fx = s.effects;
    float* src = src_.get();
    for (int32_t x = x0; x < x1; ++x) {
        float* p = src + static_cast<size_t>(x) * stride_;
        for (int32_t k = 0; k < nc_; ++k) p[k] = fx.overlayColor[k];
        p[nc_] = knockShape_[static_cast<size_t>(x)] * fx.overlayOpacity * opacity;
    }
    compositeOnto(level, src, x0, x1, blendModeOf(fx.overlayMode), y);
}

// Within the layer's shape (coverage before fill, times its opacity), what
// lies under it in its group gives way to the backdrop the group began
// with (`reveal`), the layer composited onto that.
void Renderer::knockOut(Level& level, const Level& reveal, const float* src, int32_t x0, int32_t x1, BlendMode mode,
                        uint32_t y, float opacity) {
    float* row = knockRow_.get();
    const size_t at = static_cast<size_t>(x0) * stride_;
    std::memcpy(row + at, reveal.start + at, sizeof(float) * static_cast<size_t>(x1 - x0) * stride_);
    composite(row, src, x0, x1, mode, y);
    for (int32_t x = x0; x < x1; ++x) {
        const float k = std::clamp(knockShape_[static_cast<size_t>(x)] * opacity, 0.0f, 1.0f);
        if (k <= 0.0f) continue;
        float* d = level.back + static_cast<size_t>(x) * stride_;
        const float* r = row + static_cast<size_t>(x) * stride_;
        const float a = d[nc_] + k * (r[nc_] - d[nc_]);
        for (int32_t c = 0; c < nc_; ++c)
            d[c] = a > 0.0f ? (d[c] * d[nc_] + k * (r[c] * r[nc_] - d[c] * d[nc_])) / a : 0.0f;
        d[nc_] = a;
        quantize(d);
        if (level.trackOwn) {
            float& o = level.own[static_cast<size_t>(x)];
            o = o + k - o * k;
        }
    }
}

// Composites the level's clipping group onto its backdrop and ends it.
void Renderer::flushClip(Level& level, uint32_t y) {
    if (!level.clipActive) return;
    level.clipActive = false;
    if (level.clipDirect) return;
    const Op& base = ops_[static_cast<size_t>(level.clipBase)];
    const TreeNode& n = tree_.nodes[static_cast<size_t>(base.node)];
    BlendMode mode = blendModeOf(n.blendKey);
    if (mode == BlendMode::PassThrough) mode = BlendMode::Normal;
    scaleAlpha(level.clip, 0, width_, stride_, nc_, n.opacity / 255.0f);
    compositeOnto(level, level.clip, 0, width_, mode, y);
}

// A layer clipped to a base that drew straight onto the backdrop goes on
// top of the composite, where the base covers it, in the share of the
// composite's coverage that is the base's own.
void Renderer::clipDirect(Level& level, float* src, int32_t x0, int32_t x1, BlendMode mode, uint32_t) {
    for (int32_t x = x0; x < x1; ++x) {
        float* p = src + static_cast<size_t>(x) * stride_;
        p[nc_] *= baseShare(level, x);
    }
    compositeAtop(level.back, src, x0, x1, mode);
}

float Renderer::baseShare(const Level& level, int32_t x) const {
    const float own = level.clip[static_cast<size_t>(x)];
    const float a = level.back[static_cast<size_t>(x) * stride_ + nc_];
    if (own <= 0.0f || a <= 0.0f) return 0.0f;
    return own >= a ? 1.0f : own / a;
}

LightCanvas Renderer::lightCanvas() const {
    LightCanvas canvas;
    canvas.file = job_.file;
    canvas.header = job_.header;
    canvas.channels = nc_;
    canvas.width = width_;
    canvas.row = src_.get();
    return canvas;
}

// Drop shadow and outer glow of row y, under where the layer goes.
int32_t Renderer::drawOuterEffects(const TreeNode& n, LayerSource& s, uint32_t y, float* target) {
    auto paint = [](void* self, float* dst, const float* src, int32_t x0, int32_t x1, const char (&mode)[4],
                    uint32_t row) { static_cast<const Renderer*>(self)->composite(dst, src, x0, x1, blendModeOf(mode), row); };
    MatteSource source;
    source.alpha = s.alpha.entry;
    return drawOuterLight(lightCanvas(), n, source, s.effects.light, s.light, y, target, paint, this);
}

// The layer's transparency at layer row `row` and column `col`; 0 outside.
float Renderer::strokeShape(const TreeNode& n, const LayerSource& s, int64_t row, int64_t col) const {
    const int64_t w = int64_t{n.right} - n.left, h = int64_t{n.bottom} - n.top;
    const int64_t span = 2 * int64_t{s.effects.strokeSize} + 3;
    if (row < 0 || row >= h || col < 0 || col >= w || row > s.stroke.hi || row <= s.stroke.hi - span) return 0.0f;
    return s.stroke.ring[static_cast<size_t>((row % span) * w + col)];
}

// The shape a stroke follows: a fade inside the layer (a gradient's
// opacity, soft pixels) counts as the shape when growing it (`grow`) and
// as outside it when choking it. A pixel on the rim takes its coverage
// relative to its neighbours', so an anti-aliased edge of an opaque shape
// stays as it is and the rim of a faded one reaches the full shape.
float Renderer::strokeSample(const TreeNode& n, const LayerSource& s, int64_t row, int64_t col, bool grow) const {
    auto value = [&](int64_t r, int64_t c) {
        const float a = strokeShape(n, s, r, c);
        return grow ? a : 1.0f - a;
    };
    const float a = value(row, col);
    if (a <= 0.0f || a >= 1.0f) return grow ? a : 1.0f - a;
    float most = a;
    bool rim = false;
    for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dx = -1; dx <= 1; ++dx) {
            const float b = value(row + dy, col + dx);
            rim = rim || b <= 0.0f;
            most = std::max(most, b);
        }
    }
    const float v = rim ? std::min(1.0f, a / most) : 1.0f;
    return grow ? v : 1.0f - v;
}

// The stroke of row y composited over where the layer went.
int32_t Renderer::drawStroke(const TreeNode& n, LayerSource& s, uint32_t y, float* target, bool under) {
    const LayerEffects& fx = s.effects;
    StrokeSource& st = s.stroke;
    const int32_t size = fx.strokeSize;
    const int64_t w = int64_t{n.right} - n.left, h = int64_t{n.bottom} - n.top;
    if (w <= 0 || h <= 0 || w > (int64_t{1} << 24)) return RC_SUCCESS;
    const int64_t span = 2 * int64_t{size} + 3;
    if (!st.ready) {
        if (!st.ring.allocate(static_cast<uint64_t>(span * w) * sizeof(float))) return RC_NO_MEMORY;
        // A gradient's opacity fades a shape's stored pixels, not its path.
        if ((n.kind == PX_LAYER_FILL || n.kind == PX_LAYER_SHAPE) && n.hasVectorMask &&
            std::memcmp(n.kindKey, "GdFl", 4) == 0) {
            const int32_t rc = st.path.read(job_.file, n.vectorMask, job_.header.rows, job_.header.columns);
            if (rc == RC_NO_MEMORY) return rc;
            st.hasPath = rc == RC_SUCCESS;
            if (st.hasPath && !st.line.allocate(static_cast<uint64_t>(width_) * sizeof(float))) return RC_NO_MEMORY;
        }
        if (s.alpha.entry != nullptr && !st.hasPath) {
            if (int32_t rc = st.rows.open(job_.file, *s.alpha.entry, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                          job_.header.depth, job_.header.version);
                rc != RC_SUCCESS)
                return rc;
        }
        st.hi = -1;
        st.ready = true;
    }
    const int64_t centre = int64_t{y} - n.top;
    while (st.hi < centre + size + 1 && st.hi + 1 < h) {
        ++st.hi;
        if (st.hi < 0) continue;
        float* slot = st.ring.get() + static_cast<size_t>((st.hi % span) * w);
        if (st.hasPath) {
            const int64_t cy = n.top + st.hi;
            if (cy < 0 || cy >= job_.header.rows) {
                for (int64_t x = 0; x < w; ++x) slot[x] = 0.0f;
            } else {
                st.path.coverRow(static_cast<uint32_t>(cy), st.line.get());
                for (int64_t x = 0; x < w; ++x) {
                    const int64_t cx = n.left + x;
                    slot[x] = cx >= 0 && cx < width_ ? st.line[static_cast<size_t>(cx)] : 0.0f;
                }
            }
        } else if (s.alpha.entry == nullptr) {
            for (int64_t x = 0; x < w; ++x) slot[x] = 1.0f;
        } else if (int32_t rc = st.rows.readRow(static_cast<uint32_t>(st.hi), slot); rc != RC_SUCCESS) {
            return rc;
        }
    }
    if (centre + size < 0 || centre - size >= h) return RC_SUCCESS;
    // A fill or shape layer's fade is its fill's opacity, not its shape: the
    // stroke follows the shape the fill covers, and does not show through.
    // A pixel layer's outside stroke lies under its pixels, drawn first.
    const bool filled = n.kind == PX_LAYER_FILL || n.kind == PX_LAYER_SHAPE;
    if (under != (fx.strokePosition == 0 && !filled)) return RC_SUCCESS;
    // Outside: the disc's largest coverage less the pixel's own; inside: the
    // pixel's own less the disc's smallest; centred: half of each. The disc
    // is taken row by row, each a sliding window along the row.
    const int32_t reach = fx.strokePosition == 2 ? (size + 1) / 2 : size;
    const int64_t x0 = std::max<int64_t>(0, int64_t{n.left} - reach), x1 = std::min<int64_t>(width_, int64_t{n.right} + reach);
    if (x0 >= x1) return RC_SUCCESS;
    const int64_t count = x1 - x0, c0 = x0 - n.left;
    const uint64_t scratch = static_cast<uint64_t>(count + 2 * reach + 2);
    if (!st.most) {
        if (!st.most.allocate(scratch * sizeof(float)) || !st.least.allocate(scratch * sizeof(float)) ||
            !st.values.allocate(scratch * sizeof(float)) || !st.window.allocate(scratch * sizeof(float)) ||
            !st.queue.allocate(scratch * sizeof(int64_t)))
            return RC_NO_MEMORY;
    }
    float* most = st.most.get();
    float* least = st.least.get();
    for (int64_t j = 0; j < count; ++j) {
        most[j] = 0.0f;
        least[j] = 1.0f;
    }
    // The disc's radius is the stroke's size: a pixel centre farther than
    // that from the shape is not stroked (a half-pixel more rounds corners
    // out past what the merged images show).
    const float r2 = static_cast<float>(reach) * static_cast<float>(reach);
    for (int32_t dy = -reach; dy <= reach; ++dy) {
        const int32_t half = static_cast<int32_t>(std::sqrt(std::max(0.0f, r2 - static_cast<float>(dy * dy))));
        const int64_t length = count + 2 * half;
        float* v = st.values.get();
        for (int64_t i = 0; i < length; ++i) v[i] = strokeSample(n, s, centre + dy, c0 - half + i, true);
        slidingExtreme(v, length, 2 * half + 1, st.window.get(), st.queue.get(), true);
        for (int64_t j = 0; j < count; ++j) most[j] = std::max(most[j], st.window[static_cast<size_t>(j)]);
        if (!filled)
            for (int64_t i = 0; i < length; ++i) v[i] = strokeSample(n, s, centre + dy, c0 - half + i, false);
        slidingExtreme(v, length, 2 * half + 1, st.window.get(), st.queue.get(), false);
        for (int64_t j = 0; j < count; ++j) least[j] = std::min(least[j], st.window[static_cast<size_t>(j)]);
    }
    float* src = src_.get();
    const float opacity = std::max(n.opacity / 255.0f, 1.0f / 255.0f), fill = n.fillOpacity / 255.0f;
    for (int64_t j = 0; j < count; ++j) {
        const float own = filled ? strokeSample(n, s, centre, c0 + j, true) : strokeShape(n, s, centre, c0 + j);
        float cover = 0.0f;
        if (fx.strokePosition == 0 && filled) cover = most[j] - own;
        if (under) {
            // Beside the layer's own coverage, not over it: drawn first, with
            // the share the layer (at its fill and opacity) will leave.
            const float layer = opacity * fill * own;
            cover = layer < 1.0f ? (most[j] - own) / (1.0f - layer) : 0.0f;
        }
        if (fx.strokePosition == 1) cover = own - least[j];
        if (fx.strokePosition == 2) cover = most[j] - least[j];
        float* p = src + static_cast<size_t>(x0 + j) * stride_;
        float strength = 1.0f;
        if (fx.strokeGradient) {
            const float t = fx.strokeFill.positionAt(n.left, n.top, n.right, n.bottom, x0 + j + 0.5f, y + 0.5f);
            gradientAt(fx.strokeFill.stops, t, nc_, p, strength);
        } else {
            for (int32_t k = 0; k < nc_; ++k) p[k] = fx.strokeColor[k];
        }
        p[nc_] = std::clamp(cover * opacity, 0.0f, 1.0f) * strength * fx.strokeOpacity;
    }
    composite(target, src, static_cast<int32_t>(x0), static_cast<int32_t>(x1), blendModeOf(fx.strokeMode), y);
    return RC_SUCCESS;
}

// The bevel's shadow, then its highlight, over where the layer went.
int32_t Renderer::drawBevel(const TreeNode& n, LayerSource& s, uint32_t y, float* target) {
    const BevelFx& fx = s.effects.bevel;
    BevelSource::Shading row;
    if (int32_t rc = s.bevel.shadeRow(job_.file, job_.header, n, s.alpha.entry, fx, y, width_, row); rc != RC_SUCCESS)
        return rc;
    const float opacity = n.opacity / 255.0f;
    float* src = src_.get();
    for (int32_t pass = 0; pass < 2 && row.x0 < row.x1; ++pass) {
        const char* key = pass == 0 ? fx.shadowMode : fx.highlightMode;
        paintShading(pass == 0 ? row.shadow : row.highlight, row.where, pass == 0 ? fx.shadowColor : fx.highlightColor,
                   (pass == 0 ? fx.shadowOpacity : fx.highlightOpacity) * opacity, key,
                   target + static_cast<size_t>(row.x0) * stride_, nc_, src + static_cast<size_t>(row.x0) * stride_,
                   row.x1 - row.x0);
        composite(target, src, row.x0, row.x1, blendModeOf(key), y);
    }
    return RC_SUCCESS;
}

int32_t Renderer::drawSatin(const TreeNode& n, LayerSource& s, uint32_t y, float* target) {
    const SatinFx& fx = s.effects.satin;
    SatinSource::Row row;
    if (int32_t rc = s.satin.shadeRow(job_.file, job_.header, n, s.alpha.entry, fx, y, width_, row); rc != RC_SUCCESS)
        return rc;
    if (row.x0 >= row.x1) return RC_SUCCESS;
    float* src = src_.get();
    paintShading(row.strength, row.where, fx.color, fx.opacity * (n.opacity / 255.0f), fx.mode,
                 target + static_cast<size_t>(row.x0) * stride_, nc_, src + static_cast<size_t>(row.x0) * stride_,
                 row.x1 - row.x0);
    composite(target, src, row.x0, row.x1, blendModeOf(fx.mode), y);
    return RC_SUCCESS;
}

int32_t Renderer::doLayer(const Op& op, uint32_t y, Level& level) {
    const TreeNode& n = tree_.nodes[static_cast<size_t>(op.node)];
    if (!op.clipped) flushClip(level, y);
    LayerSource& source = sources_[static_cast<size_t>(op.source)];
    if (!op.clipped && !op.base) {
        if (int32_t rc = drawOuterEffects(n, source, y, level.back); rc != RC_SUCCESS) return rc;
        if (source.effects.stroke) {
            if (int32_t rc = drawStroke(n, source, y, level.back, true); rc != RC_SUCCESS) return rc;
        }
    }
    int32_t x0 = 0, x1 = 0;
    if (int32_t rc = layerRow(op, y, x0, x1); rc != RC_SUCCESS) return rc;
    BlendMode mode = blendModeOf(n.blendKey);
    if (mode == BlendMode::PassThrough) mode = BlendMode::Normal;
    if (n.hasBlendIf) {
        const float* under = op.clipped && level.clipActive && !level.clipDirect ? level.clip : level.back;
        applyBlendIf(n, job_.header.mode, under, src_.get(), x0, x1, stride_, nc_);
    }
    if (op.clipped) {
        if (!level.clipActive) return RC_SUCCESS;
        scaleAlpha(src_.get(), x0, x1, stride_, nc_, n.opacity / 255.0f);
        if (level.clipDirect) {
            clipDirect(level, src_.get(), x0, x1, mode, y);
        } else {
            compositeAtop(level.clip, src_.get(), x0, x1, mode);
        }
        return RC_SUCCESS;
    }
    if (op.base && n.blendClipped == 0) {
        // Clipped layers not blended as a group: the base goes straight onto
        // the backdrop, and what clips to it blends with all that lies under.
        scaleAlpha(src_.get(), x0, x1, stride_, nc_, n.opacity / 255.0f);
        compositeOnto(level, src_.get(), x0, x1, mode, y);
        std::memset(level.clip, 0, sizeof(float) * static_cast<size_t>(width_));
        for (int32_t x = x0; x < x1; ++x) level.clip[static_cast<size_t>(x)] = src_[static_cast<size_t>(x) * stride_ + nc_];
        level.clipActive = true;
        level.clipDirect = true;
        level.clipBase = static_cast<int32_t>(&op - ops_.get());
        return RC_SUCCESS;
    }
    if (op.base) {
        std::memset(level.clip, 0, sizeof(float) * static_cast<size_t>(width_) * stride_);
        std::memcpy(level.clip + static_cast<size_t>(x0) * stride_, src_.get() + static_cast<size_t>(x0) * stride_,
                    sizeof(float) * static_cast<size_t>(x1 - x0) * stride_);
        level.clipActive = true;
        level.clipDirect = false;
        level.clipBase = static_cast<int32_t>(&op - ops_.get());
        return RC_SUCCESS;
    }
    scaleAlpha(src_.get(), x0, x1, stride_, nc_, n.opacity / 255.0f);
    if (n.knockout != 0) {
        // Deep knockout reaches the backdrop the outermost group began with.
        const Level& reveal = n.knockout == 2 && &level != &levels_[0] ? levels_[1] : level;
        knockOut(level, reveal, src_.get(), x0, x1, mode, y, n.opacity / 255.0f);
    } else {
        compositeOnto(level, src_.get(), x0, x1, mode, y);
    }
    if (source.overlayAfter) overlayOnto(level, source, x0, x1, y, n.opacity / 255.0f);
    if (source.effects.satin.enabled) {
        if (int32_t rc = drawSatin(n, source, y, level.back); rc != RC_SUCCESS) return rc;
    }
    if (source.effects.bevel.enabled) {
        if (int32_t rc = drawBevel(n, source, y, level.back); rc != RC_SUCCESS) return rc;
    }
    if (source.effects.stroke) return drawStroke(n, source, y, level.back, false);
    return RC_SUCCESS;
}

int32_t Renderer::doAdjust(const Op& op, uint32_t y, Level& level) {
    const TreeNode& n = tree_.nodes[static_cast<size_t>(op.node)];
    if (!op.clipped) flushClip(level, y);
    LayerSource& s = sources_[static_cast<size_t>(op.source)];
    if (op.clipped && !level.clipActive) return RC_SUCCESS;
    const bool direct = op.clipped && level.clipDirect;
    float* target = op.clipped && !direct ? level.clip : level.back;
    const float cover = n.opacity / 255.0f * (n.fillOpacity / 255.0f);
    if (s.hasMask) {
        if (int32_t rc = maskRow(s, y, 0, width_); rc != RC_SUCCESS) return rc;
    }
    if (s.adjustment.kind == 0) return RC_SUCCESS;
    float* src = src_.get();
    for (int32_t x = 0; x < width_; ++x) {
        const float* d = target + static_cast<size_t>(x) * stride_;
        float* p = src + static_cast<size_t>(x) * stride_;
        for (int32_t k = 0; k < nc_; ++k) p[k] = d[k];
        applyAdjustment(s.adjustment, p, nc_);
        p[nc_] = cover * (s.hasMask ? maskLine_[static_cast<size_t>(x)] : 1.0f);
        if (direct) p[nc_] *= baseShare(level, x);
        if (level.adjustOwnOnly && !op.clipped) p[nc_] *= level.own[static_cast<size_t>(x)];
    }
    BlendMode mode = blendModeOf(n.blendKey);
    if (mode == BlendMode::PassThrough) mode = BlendMode::Normal;
    compositeAtop(target, src, 0, width_, mode);
    return RC_SUCCESS;
}

int32_t Renderer::doClose(const Op& op, uint32_t y, Level& inner, Level& outer) {
    flushClip(inner, y);
    const TreeNode& n = tree_.nodes[static_cast<size_t>(op.node)];
    LayerSource& s = sources_[static_cast<size_t>(op.source)];
    if (s.hasMask) {
        if (int32_t rc = maskRow(s, y, 0, width_); rc != RC_SUCCESS) return rc;
    }
    const float cover = n.opacity / 255.0f * (n.fillOpacity / 255.0f);
    BlendMode mode = op.isolate ? BlendMode::Normal : folderMode(n);
    float* row = inner.back;
    if (mode == BlendMode::PassThrough) {
        // The group drew on a copy of the backdrop; the cover mixes the two.
        // As a clipping base, its own coverage is where its clipped layers go.
        if (op.base) {
            outer.clipActive = true;
            outer.clipDirect = true;
            outer.clipBase = static_cast<int32_t>(&op - ops_.get());
        }
        for (int32_t x = 0; x < width_; ++x) {
            const float t = cover * (s.hasMask ? maskLine_[static_cast<size_t>(x)] : 1.0f);
            const float own = t * inner.own[static_cast<size_t>(x)];
            if (op.base) outer.clip[static_cast<size_t>(x)] = own;
            if (outer.trackOwn) {
                float& o = outer.own[static_cast<size_t>(x)];
                o = o + own - o * own;
            }
            float* d = outer.back + static_cast<size_t>(x) * stride_;
            const float* r = row + static_cast<size_t>(x) * stride_;
            const float a = d[nc_] + t * (r[nc_] - d[nc_]);
            if (a <= 0.0f) {
                for (int32_t k = 0; k <= nc_; ++k) d[k] = 0.0f;
                continue;
            }
            for (int32_t k = 0; k < nc_; ++k) d[k] = (d[k] * d[nc_] + t * (r[k] * r[nc_] - d[k] * d[nc_])) / a;
            d[nc_] = a;
            quantize(d);
        }
        return RC_SUCCESS;
    }
    if (mode == BlendMode::PassThrough) mode = BlendMode::Normal;
    if (s.hasMask) {
        for (int32_t x = 0; x < width_; ++x) row[static_cast<size_t>(x) * stride_ + nc_] *= maskLine_[static_cast<size_t>(x)];
    }
    if (op.base) {
        scaleAlpha(row, 0, width_, stride_, nc_, n.fillOpacity / 255.0f);
        std::memcpy(outer.clip, row, sizeof(float) * static_cast<size_t>(width_) * stride_);
        outer.clipActive = true;
        outer.clipDirect = false;
        outer.clipBase = static_cast<int32_t>(&op - ops_.get());
        return RC_SUCCESS;
    }
    scaleAlpha(row, 0, width_, stride_, nc_, cover);
    compositeOnto(outer, row, 0, width_, mode, y);
    return RC_SUCCESS;
}

int32_t Renderer::renderRow(uint32_t y) {
    const size_t rowFloats = static_cast<size_t>(width_) * stride_;
    int32_t depth = 0;
    Level* level = &levels_[0];
    std::memset(level->back, 0, rowFloats * sizeof(float));
    std::memset(level->start, 0, rowFloats * sizeof(float));
    level->clipActive = false;
    level->trackOwn = false;
    for (int32_t j = 0; j < opCount_; ++j) {
        const Op& op = ops_[static_cast<size_t>(j)];
        if (op.flat) {
            flushClip(*level, y);
            if (op.light >= 0) {
                if (int32_t rc = drawGroupLight(op, y, *level); rc != RC_SUCCESS) return rc;
            }
            continue;
        }
        switch (op.type) {
            case kOpOpen: {
                flushClip(*level, y);
                if (op.light >= 0) {
                    if (int32_t rc = drawGroupLight(op, y, *level); rc != RC_SUCCESS) return rc;
                }
                const TreeNode& folder = tree_.nodes[static_cast<size_t>(op.node)];
                Level& inner = levels_[static_cast<size_t>(depth + 1)];
                const bool passThrough = folderMode(folder) == BlendMode::PassThrough && !op.isolate;
                if (passThrough) {
                    std::memcpy(inner.back, level->back, rowFloats * sizeof(float));
                    std::memcpy(inner.start, level->back, rowFloats * sizeof(float));
                    std::memset(inner.own, 0, static_cast<size_t>(width_) * sizeof(float));
                } else {
                    std::memset(inner.back, 0, rowFloats * sizeof(float));
                    std::memset(inner.start, 0, rowFloats * sizeof(float));
                }
                inner.trackOwn = passThrough;
                inner.adjustOwnOnly = passThrough && op.pair >= 0 && ops_[static_cast<size_t>(op.pair)].base;
                inner.clipActive = false;
                ++depth;
                level = &inner;
                break;
            }
            case kOpClose: {
                if (depth == 0) break;
                Level& outer = levels_[static_cast<size_t>(depth - 1)];
                if (int32_t rc = doClose(op, y, *level, outer); rc != RC_SUCCESS) return rc;
                --depth;
                level = &outer;
                break;
            }
            case kOpAdjust:
                if (int32_t rc = doAdjust(op, y, *level); rc != RC_SUCCESS) return rc;
                break;
            default:
                if (int32_t rc = doLayer(op, y, *level); rc != RC_SUCCESS) return rc;
        }
    }
    flushClip(levels_[0], y);
    return job_.row(job_.context, levels_[0].back, y);
}

int32_t Renderer::prepare() {
    nc_ = layerColorChannels(job_.header.mode);
    if (nc_ == 0) return RC_UNSUPPORTED_IMAGE;
    stride_ = nc_ + 1;
    width_ = static_cast<int32_t>(job_.header.columns);
    eightBit_ = job_.header.depth == 8;
    lab_ = job_.header.mode == kModeLab;
    if (int32_t rc = buildProgram(); rc != RC_SUCCESS) return rc;
    if (int32_t rc = allocateLevels(); rc != RC_SUCCESS) return rc;
    return prepareSources();
}

int32_t Renderer::run() {
    if (int32_t rc = prepare(); rc != RC_SUCCESS) return rc;
    for (uint32_t y = 0; y < job_.header.rows; ++y) {
        if (int32_t rc = renderRow(y); rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

}  // namespace


int32_t renderLayers(const RenderJob& job) {
    if (job.tree == nullptr || job.row == nullptr) return RC_BAD_PARAMETER;
    if (job.header.columns == 0 || job.header.columns > INT32_MAX / 8) return RC_BAD_FORMAT;
    Renderer renderer(job);
    return renderer.run();
}

}  // namespace pxpsd
