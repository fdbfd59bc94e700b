#include "psd_fields.h"

#include <algorithm>
#include <cstdlib>

namespace robust {

namespace {

class Walk {
public:
    Walk(const std::vector<uint8_t>& f, FileMap& m) : f_(f), m_(m) {}

    bool has(uint64_t at, uint64_t n) const { return at <= f_.size() && n <= f_.size() - at; }
    uint32_t u32(uint64_t at) const {
        return uint32_t{f_[at]} << 24 | uint32_t{f_[at + 1]} << 16 | uint32_t{f_[at + 2]} << 8 | f_[at + 3];
    }
    uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(f_[at] << 8 | f_[at + 1]); }
    void field(uint64_t at, int width) {
        if (has(at, width)) m_.fields.push_back({at, width});
    }
    void mark(uint64_t at) {
        if (at <= f_.size()) m_.boundaries.push_back(at);
    }

    // Resource blocks: id and data size of each, until one does not fit.
    void resources(uint64_t p, uint64_t end) {
        while (p + 12 <= end && has(p, 12)) {
            mark(p);
            field(p + 4, 2);
            uint64_t name = f_[p + 6];
            uint64_t size = p + 6 + ((name + 2) & ~uint64_t{1});
            if (!has(size, 4)) return;
            field(size, 4);
            p = size + 4 + ((uint64_t{u32(size)} + 1) & ~uint64_t{1});
        }
        mark(p);
    }

    struct Record {
        uint64_t rows = 0, columns = 0;
        std::vector<uint64_t> lengths;
    };

    // One layer record; false when it does not fit.
    bool record(uint64_t& p, Record& r) {
        if (!has(p, 18)) return false;
        mark(p);
        for (int k = 0; k < 4; ++k) field(p + 4 * k, 4);
        int64_t top = static_cast<int32_t>(u32(p)), left = static_cast<int32_t>(u32(p + 4));
        int64_t bottom = static_cast<int32_t>(u32(p + 8)), right = static_cast<int32_t>(u32(p + 12));
        r.rows = bottom > top ? static_cast<uint64_t>(bottom - top) : 0;
        r.columns = right > left ? static_cast<uint64_t>(right - left) : 0;
        field(p + 16, 2);
        uint64_t n = u16(p + 16);
        p += 18;
        for (uint64_t c = 0; c < n; ++c, p += 6) {
            if (!has(p, 6)) return false;
            field(p, 2);
            field(p + 2, 4);
            r.lengths.push_back(u32(p + 2));
        }
        if (!has(p, 20)) return false;
        field(p + 12, 4);
        uint64_t extraEnd = p + 16 + u32(p + 12);
        uint64_t q = p + 16;
        field(q, 4);  // mask length
        if (has(q, 4)) {
            uint64_t mask = u32(q);
            if (mask >= 16)
                for (int k = 0; k < 4; ++k) field(q + 4 + 4 * k, 4);
            q += 4 + mask;
            field(q, 4);  // blending ranges length
            if (has(q, 4)) q += 4 + u32(q);
            if (has(q, 1)) mark(q);  // the name
        }
        p = extraEnd;
        return has(p, 0);
    }

    // Channel data after the records: compression code, first row counts.
    void channelData(uint64_t p, const std::vector<Record>& records) {
        m_.layerData = p;
        for (const Record& r : records) {
            for (uint64_t length : r.lengths) {
                mark(p);
                field(p, 2);
                if (has(p, 2) && u16(p) == 1) {
                    for (uint64_t k = 0; k < std::min<uint64_t>(r.rows, 4); ++k) field(p + 2 + 2 * k, 2);
                    mark(p + 2 + 2 * r.rows);
                }
                p += length;
                if (!has(p, 0)) return;
            }
        }
        mark(p);
    }

    void layers(uint64_t p, uint64_t end) {
        if (end < p + 4 || !has(p, 4)) return;
        field(p, 4);  // layer info length
        mark(p + 4);
        if (!has(p + 4, 2)) return;
        field(p + 4, 2);
        int64_t count = std::abs(static_cast<int16_t>(u16(p + 4)));
        uint64_t q = p + 6;
        std::vector<Record> records;
        for (int64_t i = 0; i < count && i < 64; ++i) {
            Record r;
            if (!record(q, r)) return;
            records.push_back(r);
        }
        if (static_cast<int64_t>(records.size()) == count) channelData(q, records);
    }

    // Composite rows: the size table's first entries and the start of each
    // plane row, the first rowLimit of every plane and a thinned rest.
    void image(uint64_t p, int rowLimit) {
        m_.imageData = p;
        field(p, 2);
        mark(p + 2);
        if (!has(0, 26)) return;
        const uint64_t channels = std::max<int64_t>(static_cast<int16_t>(u16(12)), 0);
        const uint64_t rows = u32(14), columns = u32(18);
        const int64_t depth = static_cast<int16_t>(u16(22));
        if (depth <= 0 || channels == 0 || rows == 0 || rows > (1u << 24) || columns > (1u << 24)) return;
        const uint64_t planeRow = (static_cast<uint64_t>(depth) * columns + 7) / 8;
        const bool rle = has(p, 2) && u16(p) != 0;
        uint64_t q = p + 2;
        if (rle) {
            for (uint64_t k = 0; k < std::min<uint64_t>(rows * channels, 8); ++k) field(q + 2 * k, 2);
            q += 2 * rows * channels;
            mark(q);
        }
        const uint64_t step = std::max<uint64_t>(1, rows / static_cast<uint64_t>(rowLimit));
        uint64_t entry = p + 2;
        for (uint64_t c = 0; c < channels; ++c) {
            for (uint64_t y = 0; y < rows; ++y) {
                uint64_t size = planeRow;
                if (rle) {
                    if (!has(entry, 2)) return;
                    size = u16(entry);
                    entry += 2;
                }
                if (y < static_cast<uint64_t>(rowLimit) || y % step == 0 || y + 1 == rows) mark(q);
                q += size;
                if (!has(q, 0)) return;
            }
        }
        mark(q);
    }

private:
    const std::vector<uint8_t>& f_;
    FileMap& m_;
};

}  // namespace

FileMap mapFile(const std::vector<uint8_t>& file, int rowLimit) {
    FileMap m;
    Walk w(file, m);
    const Field header[] = {{4, 2}, {12, 2}, {14, 4}, {18, 4}, {22, 2}, {24, 2}};
    for (const Field& f : header) w.field(f.at, f.width);
    w.mark(26);
    if (!w.has(26, 4)) return m;
    uint64_t p = 26;
    // Colour-mode data, resources, layer and mask information.
    for (int section = 0; section < 3; ++section) {
        if (!w.has(p, 4)) return m;
        w.field(p, 4);
        m.lengthFields.push_back(p);
        const uint64_t start = p + 4, end = start + w.u32(p);
        w.mark(start);
        if (section == 1) w.resources(start, end);
        if (section == 2) w.layers(start, end);
        p = end;
        w.mark(p);
    }
    if (w.has(p, 2)) w.image(p, rowLimit);
    std::sort(m.boundaries.begin(), m.boundaries.end());
    m.boundaries.erase(std::unique(m.boundaries.begin(), m.boundaries.end()), m.boundaries.end());
    return m;
}

}  // namespace robust
