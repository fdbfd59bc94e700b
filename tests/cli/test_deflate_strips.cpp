// The PNG image-data compressor: filters that undo to the row, and strips
// compressed on any number of threads that join into one zlib stream whose
// checksum and contents are those of the filtered rows.
#include "outputs/deflate_strips.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using pxcli::RowFilter;

// The filters as a decoder undoes them.
Bytes unfilter(const Bytes& f, const Bytes* prior, size_t bpp) {
    Bytes row(f.size() - 1);
    for (size_t i = 0; i < row.size(); ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0, b = prior ? (*prior)[i] : 0,
                  c = prior && i >= bpp ? (*prior)[i - bpp] : 0;
        int predicted = 0;
        switch (f[0]) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
        }
        row[i] = static_cast<uint8_t>(f[i + 1] + predicted);
    }
    return row;
}

Bytes sampleRow(size_t n, uint32_t seed) {
    Bytes row(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        row[i] = static_cast<uint8_t>(i / 3 + ((seed >> 16) % 9));
    }
    return row;
}

TEST(FilterRow, EveryFilterUndoesToTheRow) {
    for (RowFilter filter : {RowFilter::None, RowFilter::Sub, RowFilter::Up, RowFilter::Average, RowFilter::Paeth,
                             RowFilter::Adaptive, RowFilter::Sampled})
        for (size_t bpp : {size_t{1}, size_t{3}, size_t{8}})
            for (bool first : {true, false})
                for (size_t n : {size_t{30}, size_t{3000}}) {  // the longer row is sampled
                    SCOPED_TRACE(testing::Message() << "filter " << int(filter) << ", bpp " << bpp
                                                    << (first ? ", first row" : "") << ", " << n << " bytes");
                    const Bytes prior = sampleRow(n, 7), row = sampleRow(n, 8);
                    Bytes out(n + 1);
                    pxcli::filterRow(filter, row.data(), first ? nullptr : prior.data(), row.size(), bpp, out.data());
                    EXPECT_EQ(unfilter(out, first ? nullptr : &prior, bpp), row);
                }
}

struct Image {
    size_t rowBytes;
    size_t rows;
};

Bytes compress(const pxcli::StripPlan& plan, const Image& image) {
    Bytes stream;
    pxcli::StripDeflater deflater(plan, [&](const uint8_t* b, size_t n, uint32_t crc) {
        EXPECT_EQ(crc, crc32(0, b, static_cast<uInt>(n)));
        stream.insert(stream.end(), b, b + n);
    });
    for (size_t r = 0; r < image.rows; ++r) deflater.addRow(sampleRow(image.rowBytes, static_cast<uint32_t>(r)).data());
    deflater.finish();
    return stream;
}

Bytes filteredImage(const pxcli::StripPlan& plan, const Image& image) {
    Bytes all, prior;
    for (size_t r = 0; r < image.rows; ++r) {
        const Bytes row = sampleRow(image.rowBytes, static_cast<uint32_t>(r));
        Bytes out(image.rowBytes + 1);
        pxcli::filterRow(plan.filter, row.data(), r ? prior.data() : nullptr, row.size(), plan.pixelBytes, out.data());
        all.insert(all.end(), out.begin(), out.end());
        prior = row;
    }
    return all;
}

// 1000-byte rows make strips of 524 rows: one row, one strip exactly (the
// last strip then has no rows), two and a half strips.
TEST(StripDeflater, StripsJoinIntoOneStreamOnAnyNumberOfThreads) {
    struct Case {
        const char* name;
        RowFilter filter;
        int level, strategy;
    };
    const Case cases[] = {
        {"default: sampled choice, run-length", RowFilter::Sampled, 1, Z_RLE},
        {"explicit level: per-row choice, dictionary from the rows before", RowFilter::Adaptive, 6, Z_DEFAULT_STRATEGY},
        {"stored", RowFilter::None, 0, Z_DEFAULT_STRATEGY},
    };
    for (const Case& c : cases)
        for (size_t rows : {size_t{1}, size_t{524}, size_t{1300}}) {
            const Image image{1000, rows};
            Bytes single;
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << rows << " rows, " << threads << " threads");
                const pxcli::StripPlan plan{image.rowBytes, 3, c.filter, c.level, c.strategy, threads};
                const Bytes stream = compress(plan, image);
                ASSERT_GE(stream.size(), 6u);
                EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0);
                const Bytes expected = filteredImage(plan, image);
                Bytes inflated(expected.size() + 1);
                uLongf size = inflated.size();
                ASSERT_EQ(uncompress(inflated.data(), &size, stream.data(), stream.size()), Z_OK);  // checks adler32
                inflated.resize(size);
                EXPECT_EQ(inflated, expected);
                if (threads == 1) single = stream;
                EXPECT_EQ(stream, single) << "the stream depends on the thread count";
            }
        }
}

// A write that fails part way ends the compression with its exception,
// with strips still queued on the workers.
TEST(StripDeflater, AFailingWriteStopsTheWorkers) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        int pieces = 0;
        const pxcli::StripPlan plan{1000, 3, RowFilter::Paeth, 1, Z_RLE, threads};
        auto run = [&] {
            pxcli::StripDeflater deflater(plan, [&](const uint8_t*, size_t, uint32_t) {
                if (++pieces == 3) throw std::runtime_error("disk full");
            });
            const Bytes row = sampleRow(1000, 1);
            for (int r = 0; r < 20000; ++r) deflater.addRow(row.data());
            deflater.finish();
        };
        EXPECT_THROW(run(), std::runtime_error);
    }
}

}  // namespace
