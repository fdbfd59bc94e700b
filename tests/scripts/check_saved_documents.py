#!/usr/bin/python3
"""Reads documents written by pxSaveDocument with independent readers and
compares them with what was saved. Argument: a JSON file holding a list of
document descriptions (tests/filter/save/document_host.cpp, manifestOf):
size, depth, colour mode, merged alpha, profile, and per layer record (file
order, bottom first) name, kind, rectangle, opacity, clipping, hidden flag,
blend key and the seed of its samples. Samples are computed here with the
same formula as the test host (sampleAt).

- psd-tools: header (version, size, depth, channels), the stored merged
  image channel by channel, the profile resource's bytes, every layer and
  folder (name, kind, rectangle, opacity, visibility flag, blend key,
  clipping, enclosing folder) and every pixel layer's samples, transparency
  included, and every user mask (rectangle, default colour, flags, samples).
- ImageMagick: the composite's size, depth and pixels, its profile bytes,
  and per pixel layer with pixels its label, size, offset and colour samples
  (it folds opacity and an enabled user mask into the alpha, so
  transparency is compared folded, within one 8-bit level). A policy file that lifts the 16K side limit is
  put in front of the system's.
- GIMP (when gimp-console is on PATH; version-1 files only, GIMP refuses
  version 2): every pixel layer's name, offset, size and samples at the
  document's depth (exported as PNG with the colour under zero alpha kept,
  read back through ImageMagick). Folders and the groups GIMP makes for
  clipped layers are walked, not compared; a layer without pixels becomes a
  transparent canvas-sized layer, compared by name only.
Prints one line per disagreement; exits 1 when there is any, 2 when a
reader is missing."""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
    from psd_tools import PSDImage
except ImportError as e:  # pragma: no cover
    print("missing reader: %s" % e)
    sys.exit(2)

GROUP, GROUP_END = 1, 2
ZIP = 3


def samples(seed, width, height, channels, depth):
    """(height, width, channels) array of the host's formula."""
    y, x = np.mgrid[0:height, 0:width].astype(np.uint64)
    out = np.empty((height, width, channels), dtype=np.uint64)
    flat = ((x >> np.uint64(4)) + (y >> np.uint64(3))) % np.uint64(3) == 0
    for c in range(channels):
        flat_value = np.uint64(seed * 29 + c * 40)
        busy = (x * np.uint64(3) + y * np.uint64(5) + np.uint64(c * 71 + seed * 13)) ^ ((x * y) >> np.uint64(3))
        v = np.where(flat, flat_value, busy)
        out[:, :, c] = (v & np.uint64(0xFF)) if depth == 8 else ((v * np.uint64(257) + x) & np.uint64(0xFFFF))
    return out.astype(np.int64)


def colours(doc):
    return 3 if doc["colorMode"] == 3 else 1


def expected_version(doc):
    if doc["version"]:
        return doc["version"]
    sides = [doc["width"], doc["height"]]
    for layer in doc["layers"]:
        if layer["kind"] == 0:
            sides += [layer["width"], layer["height"]]
    return 2 if max(sides) > 30000 else 1


def matted(doc, expected):
    """The merged image as stored: with transparency, colour blended onto
    white by the alpha."""
    if not doc["alpha"]:
        return expected
    top = 255 if doc["depth"] == 8 else 65535
    alpha = expected[:, :, -1:]
    out = expected.copy()
    out[:, :, :-1] = (expected[:, :, :-1] * alpha + top * (top - alpha) + top // 2) // top
    return out


def first_difference(who, got, want):
    if got.shape != want.shape:
        return ["%s: shape %r, want %r" % (who, got.shape, want.shape)]
    diff = np.argwhere(got != want)
    if len(diff) == 0:
        return []
    at = tuple(diff[0])
    return ["%s: sample %r is %d, want %d (%d differ)" % (who, at, got[at], want[at], len(diff))]


def parents(doc):
    """Per record index the name of its enclosing folder, or None. From the
    top down, a folder's record opens it and its marker closes it."""
    result = [None] * len(doc["layers"])
    stack = []
    for k in reversed(range(len(doc["layers"]))):
        layer = doc["layers"][k]
        if layer["kind"] == GROUP_END:
            stack.pop()
            continue
        result[k] = stack[-1] if stack else None
        if layer["kind"] == GROUP:
            stack.append(layer["name"])
    return result


def check_psd_tools(doc):
    psd = PSDImage.open(doc["path"])
    problems = []
    n = colours(doc) + (1 if doc["alpha"] else 0)
    header = (psd.version, psd.width, psd.height, psd.depth, psd.channels)
    want = (expected_version(doc), doc["width"], doc["height"], doc["depth"], n)
    if header != want:
        return ["psd-tools: version, size, depth, channels %r, want %r" % (header, want)]
    dtype = ">u1" if doc["depth"] == 8 else ">u2"
    planes = psd._record.image_data.get_data(psd._record.header)
    expected = matted(doc, samples(doc["seed"], doc["width"], doc["height"], n, doc["depth"]))
    for c in range(n):
        got = np.frombuffer(planes[c], dtype=dtype).astype(np.int64).reshape(doc["height"], doc["width"])
        problems += first_difference("psd-tools composite channel %d" % c, got, expected[:, :, c])
    profile = psd.image_resources.get_data(1039)
    if doc["profile"] and (profile or b"").hex() != doc["profile"]:
        problems.append("psd-tools: profile bytes differ")
    if doc["srgb"] and not doc["profile"]:
        description = ""
        if profile:
            from PIL import ImageCms
            description = ImageCms.getProfileDescription(ImageCms.ImageCmsProfile(io.BytesIO(profile)))
        if "sRGB" not in description:
            problems.append("psd-tools: no sRGB profile (%r)" % description)
    records = [(k, layer) for k, layer in enumerate(doc["layers"]) if layer["kind"] != GROUP_END]
    # Clipped layers are listed twice (also under their base): once each.
    got_layers = list({id(layer): layer for layer in psd.descendants()}.values())
    if len(got_layers) != len(records):
        return problems + ["psd-tools: %d layers, want %d" % (len(got_layers), len(records))]
    enclosing = parents(doc)
    by_name = {layer.name: layer for layer in got_layers}
    scale = 255.0 if doc["depth"] == 8 else 65535.0
    for k, want_layer in records:
        who = "psd-tools layer %r" % want_layer["name"]
        got = by_name.get(want_layer["name"])
        if got is None:
            problems.append("%s: missing" % who)
            continue
        folder = want_layer["kind"] == GROUP
        blend = want_layer["blend"] or ("pass" if folder else "norm")
        fields = {
            "kind": got.kind,
            "opacity": got.opacity,
            "visible": got.visible,
            "clipping": got._record.clipping.value,
            "blend": got._record.blend_mode.value.decode("latin-1"),
            "parent": got.parent.name if got.parent is not psd else None,
        }
        wanted = {
            "kind": "group" if folder else "pixel",
            "opacity": want_layer["opacity"],
            "visible": not want_layer["hidden"],
            "clipping": want_layer["clipping"],
            "blend": blend,
            "parent": enclosing[k],
        }
        if not folder:
            fields.update(left=got.left, top=got.top, width=got.width, height=got.height)
            wanted.update(left=want_layer["left"], top=want_layer["top"], width=want_layer["width"],
                          height=want_layer["height"])
        for key in wanted:
            if fields[key] != wanted[key]:
                problems.append("%s: %s is %r, want %r" % (who, key, fields[key], wanted[key]))
        problems += check_psd_tools_mask(who, got, want_layer, doc["depth"])
        if folder or want_layer["width"] == 0:
            continue
        m = colours(doc) + (1 if want_layer["alpha"] else 0)
        pixels = got.numpy()
        if pixels.ndim == 2:
            pixels = pixels[:, :, None]
        got_samples = np.rint(pixels.astype(np.float64) * scale).astype(np.int64)
        want_samples = samples(want_layer["seed"], want_layer["width"], want_layer["height"], m, doc["depth"])
        problems += first_difference(who, got_samples[:, :, :m], want_samples)
    return problems


MASK_RELATIVE, MASK_DISABLED, MASK_INVERT = 1, 2, 4


def check_psd_tools_mask(who, got, want_layer, depth):
    want = want_layer.get("mask")
    if want is None:
        return [] if got.mask is None else ["%s: a mask that was not saved" % who]
    if got.mask is None:
        return ["%s: no mask" % who]
    m, flags = got.mask, got.mask.flags
    fields = (m.bbox, m.background_color, flags.pos_relative_to_layer, flags.mask_disabled, flags.invert_mask)
    wanted = ((want["left"], want["top"], want["left"] + want["width"], want["top"] + want["height"]), want["default"],
              bool(want["flags"] & MASK_RELATIVE), bool(want["flags"] & MASK_DISABLED), bool(want["flags"] & MASK_INVERT))
    if fields != wanted:
        return ["%s: mask rectangle, default colour, relative, disabled, invert %r, want %r" % (who, fields, wanted)]
    if want["width"] == 0:
        return []
    pixels = got.numpy("mask")
    scale = 255.0 if depth == 8 else 65535.0
    got_samples = np.rint(np.asarray(pixels, dtype=np.float64).reshape(want["height"], want["width"]) * scale)
    return first_difference(who + " mask", got_samples.astype(np.int64),
                            samples(want["seed"], want["width"], want["height"], 1, depth)[:, :, 0])


def masked_alpha(layer, alpha, depth):
    """The layer's alpha times its enabled user mask, which takes its
    default colour outside its rectangle."""
    mask = layer.get("mask")
    if mask is None or mask["flags"] & MASK_DISABLED:
        return alpha
    top = 255 if depth == 8 else 65535
    values = np.full(alpha.shape, mask["default"] * top // 255, dtype=np.int64)
    pixels = samples(mask["seed"], mask["width"], mask["height"], 1, depth)[:, :, 0]
    for y in range(alpha.shape[0]):
        my = layer["top"] + y - mask["top"]
        if not 0 <= my < mask["height"]:
            continue
        for x in range(alpha.shape[1]):
            mx = layer["left"] + x - mask["left"]
            if 0 <= mx < mask["width"]:
                values[y, x] = pixels[my, mx]
    return alpha * values // top


def misread_grey_colour(doc, layer):
    """ImageMagick (6.9.11) gives a grey layer with an enabled user mask in
    ZIP-coded channels its colour blended towards white (116 as 225), where
    psd-tools, GIMP and the module read the stored samples; RGB layers and
    run-length channels it reads right."""
    mask = layer.get("mask")
    zip_layers = doc["compression"] == ZIP or (doc["depth"] == 16 and doc["compression"] == 0)
    return colours(doc) == 1 and zip_layers and mask is not None and not mask["flags"] & MASK_DISABLED


def magick(args, env):
    return subprocess.run(args, check=True, capture_output=True, env=env).stdout


def check_imagemagick(doc, env):
    path = doc["path"]
    problems = []
    listing = magick(["identify", "-format", "%w|%h|%z|%l|%X|%Y\n", path], env).decode().splitlines()
    head = listing[0].split("|")
    if (int(head[0]), int(head[1]), int(head[2])) != (doc["width"], doc["height"], doc["depth"]):
        problems.append("imagemagick: composite %r" % head[:3])
    depth = doc["depth"]
    n = colours(doc) + (1 if doc["alpha"] else 0)
    form = {1: "gray", 2: "graya", 3: "rgb", 4: "rgba"}[n]
    raw = magick(["convert", path + "[0]", "-depth", str(depth), "-endian", "MSB", form + ":-"], env)
    dtype = ">u1" if depth == 8 else ">u2"
    expected = samples(doc["seed"], doc["width"], doc["height"], n, depth)
    got = np.frombuffer(raw, dtype=dtype).astype(np.int64)
    if doc["compression"] == ZIP:
        pass  # it does not read a ZIP merged image (it renders the layers instead)
    elif got.size != expected.size:
        problems.append("imagemagick composite: %d samples, want %d" % (got.size, expected.size))
    elif not doc["alpha"]:
        problems += first_difference("imagemagick composite", got.reshape(expected.shape), expected)
    elif not doc["layers"]:
        # Without layers the extra channel is not the merged transparency
        # for ImageMagick: it shows the colour as stored, opaque.
        got = got.reshape(expected.shape)
        problems += first_difference("imagemagick composite", got[:, :, :-1], matted(doc, expected)[:, :, :-1])
    else:
        # It takes the white out again (with its own rounding): exact
        # transparency, and the colour of opaque pixels within two levels.
        got = got.reshape(expected.shape)
        problems += first_difference("imagemagick composite alpha", got[:, :, -1], expected[:, :, -1])
        top = 255 if depth == 8 else 65535
        solid = expected[:, :, -1] == top
        error = np.abs(got[:, :, :-1] - expected[:, :, :-1])[solid]
        if error.size and error.max() > 2 * (top // 255):
            problems.append("imagemagick composite: colour off by %d" % error.max())
    if doc["profile"]:
        icc = magick(["convert", path + "[0]", "icc:-"], env)
        if icc.hex() != doc["profile"]:
            problems.append("imagemagick: profile bytes differ")
    pixel_layers = [l for l in doc["layers"] if l["kind"] == 0 and l["width"] > 0]
    frames = listing[1:]
    if len(frames) != len(pixel_layers):
        return problems + ["imagemagick: %d layer frames, want %d" % (len(frames), len(pixel_layers))]
    for k, (line, want) in enumerate(zip(frames, pixel_layers)):
        who = "imagemagick layer %r" % want["name"]
        w, h, _, label, x, y = line.split("|")
        got = (label, int(w), int(h), int(x), int(y))
        wanted = (want["name"], want["width"], want["height"], want["left"], want["top"])
        if got != wanted:
            problems.append("%s: label, size, offset %r, want %r" % (who, got, wanted))
            continue
        cform = {1: "graya", 3: "rgba"}[colours(doc)]
        raw = magick(["convert", "%s[%d]" % (path, k + 1), "-depth", str(depth), "-endian", "MSB", cform + ":-"], env)
        pixels = np.frombuffer(raw, dtype=dtype).astype(np.int64).reshape(want["height"], want["width"], -1)
        m = colours(doc) + (1 if want["alpha"] else 0)
        expected = samples(want["seed"], want["width"], want["height"], m, depth)
        if not misread_grey_colour(doc, want):
            problems += first_difference(who, pixels[:, :, :colours(doc)], expected[:, :, :colours(doc)])
        top = 255 if depth == 8 else 65535
        alpha = expected[:, :, -1] if want["alpha"] else np.full(expected.shape[:2], top)
        folded = masked_alpha(want, alpha * want["opacity"] // 255, depth)
        tolerance = 1 if depth == 8 else 257
        if np.abs(pixels[:, :, -1] - folded).max() > tolerance:
            problems.append("%s: transparency differs beyond one level" % who)
    return problems


GIMP_WALK = r"""
(define (pxcheck-walk port image items prefix n)
  (for-each
    (lambda (l)
      (if (= (car (gimp-item-is-group l)) 1)
          (set! n (pxcheck-walk port image (vector->list (cadr (gimp-item-get-children l))) prefix n))
          (let ((off (gimp-drawable-offsets l))
                (png (string-append prefix (number->string n) ".png")))
            (file-png-save2 RUN-NONINTERACTIVE image l png png 0 9 0 0 0 0 0 0 1)
            (display (string-append png "|" (car (gimp-item-get-name l))
                                    "|" (number->string (car off)) "|" (number->string (cadr off))
                                    "|" (number->string (car (gimp-drawable-width l)))
                                    "|" (number->string (car (gimp-drawable-height l))) "\n") port)
            (set! n (+ n 1)))))
    items)
  n)
(define (pxcheck file listing prefix)
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE file file)))
         (port (open-output-file listing)))
    (pxcheck-walk port image (vector->list (cadr (gimp-image-get-layers image))) prefix 0)
    (close-output-port port)
    (gimp-image-delete image)))
"""


def scheme_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run_gimp(docs, work):
    """One batch run for every file; per file its listing lines, or None."""
    calls = ["(pxcheck %s %s %s)" % (scheme_string(d["path"]), scheme_string("%s/g%d.txt" % (work, n)),
                                     scheme_string("%s/g%d-" % (work, n))) for n, d in enumerate(docs)]
    subprocess.run(["gimp-console", "-i", "-d", "-f", "-b", GIMP_WALK + "\n".join(calls), "-b", "(gimp-quit 0)"],
                   check=True, capture_output=True, timeout=600)
    listings = []
    for n in range(len(docs)):
        try:
            with open("%s/g%d.txt" % (work, n), encoding="utf-8") as f:
                listings.append(f.read().splitlines())
        except OSError:
            listings.append(None)
    return listings


def check_gimp(doc, lines, env):
    if lines is None:
        return ["gimp: the file did not load"]
    lines = list(reversed(lines))  # GIMP lists the top layer first
    wanted = [l for l in doc["layers"] if l["kind"] == 0]
    if len(lines) != len(wanted):
        return ["gimp: %d layers, want %d" % (len(lines), len(wanted))]
    problems = []
    depth = doc["depth"]
    dtype = ">u1" if depth == 8 else ">u2"
    form = "graya" if colours(doc) == 1 else "rgba"
    for line, want in zip(lines, wanted):
        who = "gimp layer %r" % want["name"]
        png, name, x, y, w, h = line.split("|")
        if name != want["name"]:
            problems.append("%s: named %r" % (who, name))
        if want["width"] == 0:
            continue
        got = (int(x), int(y), int(w), int(h))
        place = (want["left"], want["top"], want["width"], want["height"])
        if got != place:
            problems.append("%s: offset and size %r, want %r" % (who, got, place))
            continue
        raw = magick(["convert", png, "-depth", str(depth), "-endian", "MSB", form + ":-"], env)
        pixels = np.frombuffer(raw, dtype=dtype).astype(np.int64).reshape(want["height"], want["width"], -1)
        m = colours(doc) + (1 if want["alpha"] else 0)
        expected = samples(want["seed"], want["width"], want["height"], m, depth)
        problems += first_difference(who, pixels[:, :, :m], expected)
    return problems


def relaxed_policy(work):
    """ImageMagick's policy with the side limits lifted (version-2 sides)."""
    source = "/etc/ImageMagick-6/policy.xml"
    target = os.path.join(work, "policy.xml")
    text = open(source).read() if os.path.exists(source) else "<policymap/>"
    for name in ("width", "height"):
        text = text.replace('name="%s" value="16KP"' % name, 'name="%s" value="1MP"' % name)
    with open(target, "w") as f:
        f.write(text)
    env = dict(os.environ)
    env["MAGICK_CONFIGURE_PATH"] = work
    return env


def main(manifest):
    with open(manifest) as f:
        docs = json.load(f)
    if shutil.which("convert") is None:
        print("missing reader: ImageMagick")
        return 2
    problems = []
    gimp_checked = 0
    with tempfile.TemporaryDirectory() as work:
        env = relaxed_policy(work)
        for doc in docs:
            for name, check in (("psd-tools", lambda d: check_psd_tools(d)),
                                ("imagemagick", lambda d: check_imagemagick(d, env))):
                try:
                    problems += ["%s: %s" % (doc["path"], p) for p in check(doc)]
                except Exception as e:  # a reader refusing the file is a failure
                    problems.append("%s: %s failed: %s" % (doc["path"], name, e))
        layered = [d for d in docs if d["layers"] and expected_version(d) == 1]
        if shutil.which("gimp-console") and layered:
            gimp_checked = len(layered)
            for doc, lines in zip(layered, run_gimp(layered, work)):
                try:
                    problems += ["%s: %s" % (doc["path"], p) for p in check_gimp(doc, lines, env)]
                except Exception as e:
                    problems.append("%s: gimp check failed: %s" % (doc["path"], e))
    for p in problems:
        print(p)
    print("%d documents (%d also by GIMP), %d problems" % (len(docs), gimp_checked, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
