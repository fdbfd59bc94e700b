// A small JSON emitter for the command's own output: objects, arrays,
// integers, strings and null, written as they are produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pxcli {

class JsonWriter {
public:
    // compact: everything on one line (for one object a line).
    explicit JsonWriter(bool compact = false) : compact_(compact) {}
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(const std::string& name);
    void number(int64_t value);
    void number(const std::optional<int64_t>& value);  // null when empty
    void string(const std::optional<std::string>& value);
    void null();
    // A key and its value, in one call.
    void member(const std::string& name, int64_t value) { key(name), number(value); }
    void member(const std::string& name, const std::optional<int64_t>& value) { key(name), number(value); }
    void member(const std::string& name, const std::optional<std::string>& value) { key(name), string(value); }
    // An already encoded JSON value.
    void raw(const std::string& json);
    const std::string& text() const { return out_; }

private:
    void beforeValue();
    void open(char bracket);
    void close(char bracket);
    void newline();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool afterKey_ = false;
    bool compact_ = false;
};

std::string jsonQuote(const std::string& text);
// Bytes that are not text (a blend key): one character per byte, U+0000 to
// U+00FF, printable ASCII as itself and every other byte as \u00XX.
std::string jsonQuoteBytes(const std::string& bytes);
// UTF-16 to UTF-8, up to the first NUL or the end of the units.
std::string utf8FromUtf16(const char16_t* units, size_t count);
// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string utf16FromUtf8(const std::string& text);
// Code points of UTF-8 text, malformed sequences as U+FFFD.
std::vector<uint32_t> codePoints(const std::string& text);

}  // namespace pxcli
