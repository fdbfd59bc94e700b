// Text conversion between the "system ANSI code page" and UTF-16, the same
// on every machine whatever the process locale: bytes that form valid UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF) are UTF-8;
// anything else is Windows-1252, whose five unassigned bytes (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) become the C1 control of the same value.
#include "kernel_api.h"

#include <cstring>

namespace {

constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char16_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[0..length); returns its length, 0 when it
// is not valid UTF-8.
int decodeUtf8(const uint8_t* s, int64_t length, uint32_t* codePoint) {
    uint8_t b = s[0];
    if (b < 0x80) {
        *codePoint = b;
        return 1;
    }
    int n;
    uint32_t cp, min;
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else return 0;
    if (length < n) return 0;
    for (int i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *codePoint = cp;
    return n;
}

bool isValidUtf8(const uint8_t* s, int64_t length) {
    uint32_t cp;
    for (int64_t i = 0; i < length;) {
        int n = decodeUtf8(s + i, length - i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Sink that counts, and stores while there is room.
template <typename Unit>
struct Output {
    Unit* data;
    int64_t capacity;
    int64_t count = 0;

    void put(Unit u) {
        if (data && count < capacity) data[count] = u;
        ++count;
    }
};

void wideFromUtf8(const uint8_t* s, int64_t length, Output<char16_t>& out) {
    uint32_t cp = 0;
    for (int64_t i = 0; i < length;) {
        i += decodeUtf8(s + i, length - i, &cp);
        if (cp < 0x10000) {
            out.put(static_cast<char16_t>(cp));
            continue;
        }
        cp -= 0x10000;
        out.put(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

void wideFrom1252(const uint8_t* s, int64_t length, Output<char16_t>& out) {
    for (int64_t i = 0; i < length; ++i) {
        uint8_t b = s[i];
        out.put(b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : static_cast<char16_t>(b));
    }
}

void putUtf8(uint32_t cp, Output<char>& out) {
    if (cp < 0x80) {
        out.put(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.put(static_cast<char>(0xC0 | (cp >> 6)));
        out.put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.put(static_cast<char>(0xE0 | (cp >> 12)));
        out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.put(static_cast<char>(0xF0 | (cp >> 18)));
        out.put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Unpaired surrogates become U+FFFD.
void utf8FromWide(const char16_t* s, int64_t length, Output<char>& out) {
    for (int64_t i = 0; i < length; ++i) {
        uint32_t u = s[i];
        bool high = u >= 0xD800 && u <= 0xDBFF;
        if (high && i + 1 < length && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            putUtf8(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00), out);
            ++i;
        } else {
            putUtf8(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u, out);
        }
    }
}

int64_t wideLength(const char16_t* s) {
    int64_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Source length in units (-1: through the NUL) and destination checks
// common to both directions; false when the call cannot succeed.
bool checkArguments(int64_t* length, bool hasDestination, int32_t capacity) {
    if (*length < -1 || *length == 0 || capacity < 0) return false;
    return hasDestination || capacity == 0;
}

template <typename Unit>
int32_t finish(const Output<Unit>& out) {
    if (out.count > INT32_MAX) return 0;
    if (out.data && out.count > out.capacity) return 0;
    return static_cast<int32_t>(out.count);
}

}  // namespace

extern "C" {

PX_KERNEL_API int32_t KrnMultiByteToWide(const char* source, int32_t srcLength, char16_t* destination,
                                         int32_t capacity) {
    int64_t length = srcLength;
    if (!source || !checkArguments(&length, destination != nullptr, capacity)) return 0;
    if (length == -1) length = static_cast<int64_t>(std::strlen(source)) + 1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(source);
    Output<char16_t> out{destination, capacity};
    if (isValidUtf8(bytes, length)) wideFromUtf8(bytes, length, out);
    else wideFrom1252(bytes, length, out);
    return finish(out);
}

PX_KERNEL_API int32_t KrnWideToMultiByte(const char16_t* source, int32_t srcLength, char* destination,
                                         int32_t capacity) {
    int64_t length = srcLength;
    if (!source || !checkArguments(&length, destination != nullptr, capacity)) return 0;
    if (length == -1) length = wideLength(source) + 1;
    Output<char> out{destination, capacity};
    utf8FromWide(source, length, out);
    return finish(out);
}

}  // extern "C"
