"""Names for the codes and keys the module reports and takes."""

COLOR_MODES = {
    0: "bitmap",
    1: "grey",
    2: "indexed",
    3: "rgb",
    4: "cmyk",
    7: "multichannel",
    8: "duotone",
    9: "lab",
}

LAYER_KINDS = {
    0: "pixel",
    1: "group",
    2: "group_end",
    3: "adjustment",
    4: "fill",
    5: "shape",
    6: "type",
    7: "smart_object",
}
LAYER_KIND_CODES = {name: code for code, name in LAYER_KINDS.items()}

# The blend keys as the file stores them (four bytes, some ending in a space).
BLEND_MODES = {
    "pass": "pass_through",
    "norm": "normal",
    "diss": "dissolve",
    "dark": "darken",
    "mul ": "multiply",
    "idiv": "color_burn",
    "lbrn": "linear_burn",
    "dkCl": "darker_color",
    "lite": "lighten",
    "scrn": "screen",
    "div ": "color_dodge",
    "lddg": "linear_dodge",
    "lgCl": "lighter_color",
    "over": "overlay",
    "sLit": "soft_light",
    "hLit": "hard_light",
    "vLit": "vivid_light",
    "lLit": "linear_light",
    "pLit": "pin_light",
    "hMix": "hard_mix",
    "diff": "difference",
    "smud": "exclusion",
    "fsub": "subtract",
    "fdiv": "divide",
    "hue ": "hue",
    "sat ": "saturation",
    "colr": "color",
    "lum ": "luminosity",
}
BLEND_KEYS = {name: key for key, name in BLEND_MODES.items()}

# PX_* values of px/extension.h.
SOURCE_COMPOSITE = 0
SOURCE_LAYER = 1
SOURCE_LAYER_MASK = 2
SOURCE_RENDER = 3

SAMPLES = {"uint8": 1, "uint16": 2, "float32": 3}
SPACES = {"display": 0, "rgb": 1, "stored": 2}
COLORS = {"stored": 0, "srgb": 1}

PIXELS_ALPHA = 0x0001
PIXELS_UNMATTE = 0x0002

LAYER_FLAG_HIDDEN = 0x02
VISIBILITY_AS_STORED = -1
VISIBILITY_HIDDEN = 0
VISIBILITY_SHOWN = 1
CAN_CHOOSE_LAYERS = 0x0200
MASK_RELATIVE = 0x01
MASK_DISABLED = 0x02
MASK_INVERT = 0x04

MERGED_NOT_REAL = 0

COMPRESSIONS = {"auto": 0, "rle": 1, "zip": 3}


def blend_key(mode: str) -> str:
    """The four-byte key of a blend mode given by name ("multiply") or key ("mul ")."""
    if mode in BLEND_KEYS:
        return BLEND_KEYS[mode]
    if mode in BLEND_MODES:
        return mode
    padded = mode.ljust(4)
    if padded in BLEND_MODES:
        return padded
    raise ValueError(f"unknown blend mode {mode!r}; one of {', '.join(BLEND_KEYS)}")
