#include "render/descriptor.h"

#include <cstring>

#include "psd/layout.h"
#include "psd/limits.h"

namespace pxpsd {

namespace {

bool fits(const uint8_t* p, const uint8_t* end, uint64_t n) {
    return p != nullptr && p <= end && static_cast<uint64_t>(end - p) >= n;
}

// A unicode string: a count of UTF-16 units, then the units.
const uint8_t* skipUnicode(const uint8_t* p, const uint8_t* end) {
    if (!fits(p, end, 4)) return nullptr;
    const uint64_t units = loadU32(p);
    if (!fits(p + 4, end, units * 2)) return nullptr;
    return p + 4 + units * 2;
}

// A class or key id: a length, and that many bytes, or 4 when it is 0.
const uint8_t* readId(const uint8_t* p, const uint8_t* end, const uint8_t** id, uint32_t* idLength) {
    if (!fits(p, end, 4)) return nullptr;
    uint32_t n = loadU32(p);
    if (n == 0) n = 4;
    if (!fits(p + 4, end, n)) return nullptr;
    if (id != nullptr) *id = p + 4;
    if (idLength != nullptr) *idLength = n;
    return p + 4 + n;
}

const uint8_t* skipValue(const char* type, const uint8_t* p, const uint8_t* end, int32_t depth);

const uint8_t* skipDescriptorBody(const uint8_t* p, const uint8_t* end, int32_t depth) {
    const Descriptor d = readDescriptor(p, end, depth);
    if (!d.valid()) return nullptr;
    const uint8_t* at = d.begin;
    for (uint32_t k = 0; k < d.count && at != nullptr; ++k) {
        at = readId(at, end, nullptr, nullptr);
        if (!fits(at, end, 4)) return nullptr;
        const char* type = reinterpret_cast<const char*>(at);
        at = skipValue(type, at + 4, end, depth + 1);
    }
    return at;
}

const uint8_t* skipList(const uint8_t* p, const uint8_t* end, int32_t depth) {
    if (!fits(p, end, 4)) return nullptr;
    const uint32_t count = loadU32(p);
    const uint8_t* at = p + 4;
    for (uint32_t k = 0; k < count && at != nullptr; ++k) {
        if (!fits(at, end, 4)) return nullptr;
        const char* type = reinterpret_cast<const char*>(at);
        at = skipValue(type, at + 4, end, depth + 1);
    }
    return at;
}

// A reference: a count of items, each a type and a form of its own.
const uint8_t* skipReference(const uint8_t* p, const uint8_t* end) {
    if (!fits(p, end, 4)) return nullptr;
    const uint32_t count = loadU32(p);
    const uint8_t* at = p + 4;
    for (uint32_t k = 0; k < count && at != nullptr; ++k) {
        if (!fits(at, end, 4)) return nullptr;
        const uint8_t* type = at;
        at += 4;
        if (std::memcmp(type, "prop", 4) == 0) {
            at = skipUnicode(at, end);
            at = at ? readId(at, end, nullptr, nullptr) : nullptr;
            at = at ? readId(at, end, nullptr, nullptr) : nullptr;
        } else if (std::memcmp(type, "Clss", 4) == 0) {
            at = skipUnicode(at, end);
            at = at ? readId(at, end, nullptr, nullptr) : nullptr;
        } else if (std::memcmp(type, "Enmr", 4) == 0) {
            at = skipUnicode(at, end);
            for (int i = 0; i < 3 && at != nullptr; ++i) at = readId(at, end, nullptr, nullptr);
        } else if (std::memcmp(type, "rele", 4) == 0 || std::memcmp(type, "Idnt", 4) == 0 ||
                   std::memcmp(type, "indx", 4) == 0) {
            if (std::memcmp(type, "rele", 4) == 0) {
                at = skipUnicode(at, end);
                at = at ? readId(at, end, nullptr, nullptr) : nullptr;
            }
            at = fits(at, end, 4) ? at + 4 : nullptr;
        } else if (std::memcmp(type, "name", 4) == 0) {
            at = skipUnicode(at, end);
            at = at ? readId(at, end, nullptr, nullptr) : nullptr;
            at = at ? skipUnicode(at, end) : nullptr;
        } else {
            return nullptr;
        }
    }
    return at;
}

bool typeIs(const char* type, const char (&name)[5]) { return std::memcmp(type, name, 4) == 0; }

thread_local uint64_t valuesWalked = 0;

const uint8_t* skipValue(const char* type, const uint8_t* p, const uint8_t* end, int32_t depth) {
    ++valuesWalked;
    if (depth > limits::kMaxDescriptorDepth) return nullptr;
    if (typeIs(type, "Objc") || typeIs(type, "GlbO")) return skipDescriptorBody(p, end, depth);
    if (typeIs(type, "VlLs")) return skipList(p, end, depth);
    if (typeIs(type, "obj ")) return skipReference(p, end);
    if (typeIs(type, "doub") || typeIs(type, "comp")) return fits(p, end, 8) ? p + 8 : nullptr;
    if (typeIs(type, "UntF")) return fits(p, end, 12) ? p + 12 : nullptr;
    if (typeIs(type, "long")) return fits(p, end, 4) ? p + 4 : nullptr;
    if (typeIs(type, "bool")) return fits(p, end, 1) ? p + 1 : nullptr;
    if (typeIs(type, "TEXT")) return skipUnicode(p, end);
    if (typeIs(type, "enum")) {
        const uint8_t* at = readId(p, end, nullptr, nullptr);
        return at ? readId(at, end, nullptr, nullptr) : nullptr;
    }
    if (typeIs(type, "type") || typeIs(type, "GlbC")) {
        const uint8_t* at = skipUnicode(p, end);
        return at ? readId(at, end, nullptr, nullptr) : nullptr;
    }
    if (typeIs(type, "alis") || typeIs(type, "tdta") || typeIs(type, "Pth ")) {
        if (!fits(p, end, 4)) return nullptr;
        const uint64_t n = loadU32(p);
        return fits(p + 4, end, n) ? p + 4 + n : nullptr;
    }
    return nullptr;  // ObAr and unknown types: the walk stops here
}

double loadDouble(const uint8_t* p) {
    const uint64_t bits = (uint64_t{loadU32(p)} << 32) | loadU32(p + 4);
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v == v ? v : 0.0;
}

}  // namespace

Descriptor readDescriptor(const uint8_t* p, const uint8_t* end, int32_t depth) {
    Descriptor d;
    if (depth > limits::kMaxDescriptorDepth) return d;
    const uint8_t* at = skipUnicode(p, end);
    at = at ? readId(at, end, nullptr, nullptr) : nullptr;
    if (!fits(at, end, 4)) return d;
    d.count = loadU32(at);
    d.begin = at + 4;
    d.end = end;
    d.depth = depth;
    return d;
}

DescriptorItem findItem(const Descriptor& d, const char* key) {
    const size_t keyLength = std::strlen(key);
    DescriptorItem item;
    if (!d.valid()) return item;
    const uint8_t* at = d.begin;
    for (uint32_t k = 0; k < d.count && at != nullptr; ++k) {
        const uint8_t* id = nullptr;
        uint32_t idLength = 0;
        at = readId(at, d.end, &id, &idLength);
        if (!fits(at, d.end, 4)) return item;
        const char* type = reinterpret_cast<const char*>(at);
        const uint8_t* value = at + 4;
        const uint8_t* next = skipValue(type, value, d.end, d.depth + 1);
        if (idLength == keyLength && std::memcmp(id, key, keyLength) == 0) {
            std::memcpy(item.type, type, 4);
            item.value = value;
            item.end = next != nullptr ? next : d.end;
            return item;
        }
        at = next;
    }
    return item;
}

bool findObject(const Descriptor& d, const char* key, Descriptor& out) {
    const DescriptorItem item = findItem(d, key);
    if (!item.found() || !(typeIs(item.type, "Objc") || typeIs(item.type, "GlbO"))) return false;
    out = readDescriptor(item.value, d.end, d.depth + 1);
    return out.valid();
}

bool findDouble(const Descriptor& d, const char* key, double& out) {
    const DescriptorItem item = findItem(d, key);
    if (!item.found()) return false;
    if (typeIs(item.type, "doub") && fits(item.value, d.end, 8)) {
        out = loadDouble(item.value);
        return true;
    }
    if (typeIs(item.type, "UntF") && fits(item.value, d.end, 12)) {
        out = loadDouble(item.value + 4);
        return true;
    }
    if (typeIs(item.type, "long") && fits(item.value, d.end, 4)) {
        out = loadI32(item.value);
        return true;
    }
    return false;
}

bool findBool(const Descriptor& d, const char* key, bool& out) {
    const DescriptorItem item = findItem(d, key);
    if (!item.found() || !typeIs(item.type, "bool") || !fits(item.value, d.end, 1)) return false;
    out = item.value[0] != 0;
    return true;
}

bool findEnumId(const Descriptor& d, const char* key, const uint8_t*& id, uint32_t& length) {
    const DescriptorItem item = findItem(d, key);
    if (!item.found() || !typeIs(item.type, "enum")) return false;
    const uint8_t* at = readId(item.value, d.end, nullptr, nullptr);
    return at != nullptr && readId(at, d.end, &id, &length) != nullptr;
}

bool findEnum(const Descriptor& d, const char* key, char (&out)[4]) {
    const uint8_t* id = nullptr;
    uint32_t n = 0;
    if (!findEnumId(d, key, id, n) || n != 4) return false;
    std::memcpy(out, id, 4);
    return true;
}

}  // namespace pxpsd

namespace pxpsd {

bool findList(const Descriptor& d, const char* key, DescriptorList& out) {
    const DescriptorItem item = findItem(d, key);
    if (!item.found() || !typeIs(item.type, "VlLs") || !fits(item.value, d.end, 4)) return false;
    out.count = loadU32(item.value);
    out.begin = item.value + 4;
    out.end = d.end;
    out.depth = d.depth + 1;
    return true;
}

ListReader::ListReader(const DescriptorList& list) : list_(list), at_(list.begin) {
    if (list.depth > limits::kMaxDescriptorDepth) at_ = nullptr;
}

bool ListReader::next(Descriptor& out, bool& isObject) {
    isObject = false;
    if (index_ >= list_.count || at_ == nullptr || !fits(at_, list_.end, 4)) return false;
    const char* type = reinterpret_cast<const char*>(at_);
    if (typeIs(type, "Objc") || typeIs(type, "GlbO")) {
        out = readDescriptor(at_ + 4, list_.end, list_.depth + 1);
        isObject = out.valid();
    }
    at_ = skipValue(type, at_ + 4, list_.end, list_.depth + 1);
    ++index_;
    return true;
}

bool ListReader::nextObject(Descriptor& out) {
    bool isObject = false;
    while (next(out, isObject))
        if (isObject) return true;
    return false;
}

uint64_t descriptorValuesWalked() { return valuesWalked; }

}  // namespace pxpsd
