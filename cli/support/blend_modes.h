// The blend modes by the names the Layers panel gives them, which
// layers.json uses, with their keys as a layer record stores them.
#pragma once

#include <string_view>

namespace pxcli {

struct BlendMode {
    const char* name;
    const char* key;  // 4 bytes, no terminator counted
    bool groupsOnly() const;
};

// The mode a stored key names; null for a key of no blend mode.
const BlendMode* blendModeOfKey(const char* key);
// The mode of that name; null for a name of none.
const BlendMode* blendModeNamed(std::string_view name);

}  // namespace pxcli
