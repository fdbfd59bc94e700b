/*
 * Looks blend modes up in one constant table, by four-byte key or by name, with a linear scan that
 * returns a pointer into the table, so a result stays valid for the whole run and is not freed.
 */
#include "support/blend_modes.h"

#include <cstring>

namespace pxcli {
namespace {

constexpr BlendMode kBlendModes[] = {
    {"pass through", "pass"},  {"normal", "norm"},       {"dissolve", "diss"},    {"darken", "dark"},
    {"multiply", "mul "},      {"color burn", "idiv"},   {"linear burn", "lbrn"}, {"darker color", "dkCl"},
    {"lighten", "lite"},       {"screen", "scrn"},       {"color dodge", "div "}, {"linear dodge", "lddg"},
    {"lighter color", "lgCl"}, {"overlay", "over"},      {"soft light", "sLit"},  {"hard light", "hLit"},
    {"vivid light", "vLit"},   {"linear light", "lLit"}, {"pin light", "pLit"},   {"hard mix", "hMix"},
    {"difference", "diff"},    {"exclusion", "smud"},    {"subtract", "fsub"},    {"divide", "fdiv"},
    {"hue", "hue "},           {"saturation", "sat "},   {"color", "colr"},       {"luminosity", "lum "},
};

}  // namespace

bool BlendMode::groupsOnly() const { return std::memcmp(key, "pass", 4) == 0; }

// Compares exactly four bytes with memcmp, so key needs four readable bytes but no terminator;
// shorter keys are padded with spaces, as in "mul ".
const BlendMode* blendModeOfKey(const char* key) {
    for (const BlendMode& m : kBlendModes)
        if (std::memcmp(m.key, key, 4) == 0) return &m;
    return nullptr;
}

const BlendMode* blendModeNamed(std::string_view name) {
    for (const BlendMode& m : kBlendModes)
        if (name == m.name) return &m;
    return nullptr;
}

}  // namespace pxcli
