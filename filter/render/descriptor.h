// Action descriptors (the key-value records of layer effects and fill
// layers), read from a block's bytes in memory. Lookups walk the items
// without building anything; every length is checked against the bytes,
// and nesting deeper than limits::kMaxDescriptorDepth reads as absent, so a
// truncated or self-nesting descriptor ends the lookup, never the module.
#pragma once

#include <cstdint>
#include "psd/limits.h"

namespace pxpsd {

// A descriptor's items: [begin, end) of the bytes after its class id and
// item count, and that count.
struct Descriptor {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    uint32_t count = 0;
    int32_t depth = 0;
    bool valid() const { return begin != nullptr; }
};

// The descriptor that starts at `p` (its unicode name first).
Descriptor readDescriptor(const uint8_t* p, const uint8_t* end, int32_t depth = 0);

// The item of `key` (its id, NUL-terminated): its type and value bytes.
struct DescriptorItem {
    char type[4] = {};
    const uint8_t* value = nullptr;
    const uint8_t* end = nullptr;
    bool found() const { return value != nullptr; }
};

DescriptorItem findItem(const Descriptor& d, const char* key);

// The items of a list ('VlLs'): each a type and its value.
struct DescriptorList {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    uint32_t count = 0;
    int32_t depth = 0;
};

bool findList(const Descriptor& d, const char* key, DescriptorList& out);

// Reads a list's items in one pass, each once: a list read by index would
// walk from its start for every item, and a count that claims millions of
// items over a few bytes would cost their square.
class ListReader {
public:
    explicit ListReader(const DescriptorList& list);
    // The next item while the list has one: `isObject` tells whether it is
    // an object, which is then in `out`. False at the end of the list or
    // of its bytes, whatever the count claimed.
    bool next(Descriptor& out, bool& isObject);
    // The next item that is an object, passing over the others.
    bool nextObject(Descriptor& out);
    uint32_t index() const { return index_; }  // of the item `next` gives next

private:
    DescriptorList list_;
    const uint8_t* at_ = nullptr;
    uint32_t index_ = 0;
};

// How many values descriptor lookups have stepped over on this thread: how
// much of a descriptor's bytes were walked, which a test bounds.
uint64_t descriptorValuesWalked();

// Typed lookups; false when absent or of another type.
bool findObject(const Descriptor& d, const char* key, Descriptor& out);
bool findDouble(const Descriptor& d, const char* key, double& out);  // 'doub', 'UntF' or 'long'
bool findBool(const Descriptor& d, const char* key, bool& out);
bool findEnum(const Descriptor& d, const char* key, char (&out)[4]);  // a 4-character value id
// The value id of any length (newer writers spell some out in full).
bool findEnumId(const Descriptor& d, const char* key, const uint8_t*& id, uint32_t& length);

}  // namespace pxpsd
