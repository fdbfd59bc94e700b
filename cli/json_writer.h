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
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(const std::string& name);
    void number(int64_t value);
    void number(const std::optional<int64_t>& value);  // null when empty
    void string(const std::optional<std::string>& value);
    void null();
    const std::string& text() const { return out_; }

private:
    void beforeValue();
    void newline();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool afterKey_ = false;
};

std::string jsonQuote(const std::string& text);
// UTF-16 to UTF-8, up to the first NUL or the end of the units.
std::string utf8FromUtf16(const char16_t* units, size_t count);

}  // namespace pxcli
