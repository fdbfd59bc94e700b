#include "support/json_writer.h"

#include <cstdio>

namespace pxcli {

void JsonWriter::newline() {
    if (compact_) return;
    out_ += '\n';
    out_.append(first_.size() * 2, ' ');
}

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += compact_ ? ", " : ",";
    first_.back() = false;
    newline();
}

void JsonWriter::open(char bracket) {
    beforeValue();
    out_ += bracket;
    first_.push_back(true);
}

void JsonWriter::close(char bracket) {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_ += bracket;
}

void JsonWriter::beginObject() { open('{'); }
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() { open('['); }
void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(const std::string& name) {
    beforeValue();
    out_ += jsonQuote(name);
    out_ += ": ";
    afterKey_ = true;
}

void JsonWriter::number(int64_t value) {
    beforeValue();
    out_ += std::to_string(value);
}

void JsonWriter::number(const std::optional<int64_t>& value) {
    if (value) number(*value);
    else null();
}

void JsonWriter::string(const std::optional<std::string>& value) {
    if (!value) return null();
    beforeValue();
    out_ += jsonQuote(*value);
}

void JsonWriter::null() {
    beforeValue();
    out_ += "null";
}

void JsonWriter::raw(const std::string& json) {
    beforeValue();
    out_ += json;
}

namespace {

// Quotes and escapes; bytes above 0x7E too when `asciiOnly`, so that each
// byte comes back as the character of the same number.
std::string quote(const std::string& text, bool asciiOnly) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || (asciiOnly && c > 0x7E)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string jsonQuoteBytes(const std::string& bytes) { return quote(bytes, true); }

std::string jsonQuote(const std::string& text) { return quote(text, false); }

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of the sequence a lead byte starts, 0 for a byte that cannot
// lead one.
size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead < 0xE0) return 2;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xF0 && lead < 0xF5) return 4;
    return 0;
}

// One code point from text at i (advanced past it); U+FFFD for a malformed,
// overlong, surrogate or out-of-range sequence, which then takes one byte.
uint32_t decodeOne(const std::string& text, size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t n = sequenceLength(lead);
    if (n == 1) return text[i++] & 0x7F;
    if (n == 0 || i + n > text.size()) {
        ++i;
        return 0xFFFD;
    }
    uint32_t cp = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
        ++i;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

}  // namespace

std::vector<uint32_t> codePoints(const std::string& text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) out.push_back(decodeOne(text, i));
    return out;
}

std::u16string utf16FromUtf8(const std::string& text) {
    std::u16string out;
    for (uint32_t cp : codePoints(text)) {
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::string utf8FromUtf16(const char16_t* units, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && units[i] != 0; ++i) {
        uint32_t u = units[i];
        bool pair = u >= 0xD800 && u < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000;
        if (pair) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            u = 0xFFFD;  // a lone surrogate
        }
        appendUtf8(out, u);
    }
    return out;
}

}  // namespace pxcli
