// pxpsd._pxpsd: the bindings. Records of the module become dictionaries and
// numpy arrays here; what they mean is the Python package's business
// (pxpsd/__init__.py). The interpreter's lock is released for every call
// that reads or writes a file.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "document.h"
#include "host.h"
#include "save.h"

#include <cstring>

namespace py = pybind11;

namespace pxpy {
namespace {

// pxpsd.Error, defined by the package so that it stays a plain Python class.
void raiseError(const HostError& e) {
    static PyObject* errorClass = [] {
        py::object cls = py::module_::import("pxpsd._error").attr("Error");
        return cls.release().ptr();
    }();
    py::object error = py::reinterpret_borrow<py::object>(errorClass)(e.what(), e.code(), resultName(e.code()));
    PyErr_SetObject(errorClass, error.ptr());
}

py::dtype dtypeOf(int32_t sampleFormat) {
    switch (sampleFormat) {
        case PX_SAMPLE_U16: return py::dtype::of<uint16_t>();
        case PX_SAMPLE_F32: return py::dtype::of<float>();
        default: return py::dtype::of<uint8_t>();
    }
}

// (rows, width, channels), owning the block the rows are in.
py::array arrayOf(Pixels&& p) {
    const size_t sample = sampleBytes(p.format.sampleFormat);
    const auto channels = static_cast<size_t>(p.format.channels);
    uint8_t* raw = p.data.release();
    py::capsule owner(raw, [](void* block) { std::free(block); });
    std::vector<py::ssize_t> shape{py::ssize_t(p.rows), py::ssize_t(p.format.width), py::ssize_t(channels)};
    std::vector<py::ssize_t> strides{py::ssize_t(p.format.rowBytes), py::ssize_t(channels * sample),
                                     py::ssize_t(sample)};
    return py::array(dtypeOf(p.format.sampleFormat), shape, strides, raw, owner);
}

std::string keyText(const char (&key)[4]) {
    std::string s(key, 4);
    return s.find_first_not_of('\0') == std::string::npos ? std::string() : s;
}

py::dict infoDict(const PxDocumentInfo& i) {
    py::dict d;
    d["version"] = i.version;
    d["color_mode"] = i.colorMode;
    d["depth"] = i.depth;
    d["channels"] = i.channels;
    d["width"] = i.width;
    d["height"] = i.height;
    d["color_channels"] = i.colorChannels;
    d["extra_channels"] = i.extraChannels;
    d["spot_channels"] = i.spotChannels;
    d["merged_alpha"] = i.mergedAlpha != 0;
    d["merged_image"] = i.mergedImage;
    d["compression"] = i.compression;
    d["stored_layer_count"] = i.storedLayerCount;
    d["layer_count"] = i.layerCount;
    d["x_resolution"] = i.xResolution;
    d["y_resolution"] = i.yResolution;
    d["profile_size"] = i.profileSize;
    d["profile_name"] = py::str(i.profileName);
    return d;
}

py::dict layerDict(const PxLayerDescription& l) {
    py::dict d;
    d["index"] = l.index;
    d["left"] = l.left;
    d["top"] = l.top;
    d["right"] = l.right;
    d["bottom"] = l.bottom;
    d["channel_count"] = l.channelCount;
    d["kind"] = l.kind;
    d["kind_key"] = keyText(l.kindKey);
    d["blend_key"] = keyText(l.blendKey);
    d["opacity"] = l.opacity;
    d["fill_opacity"] = l.fillOpacity;
    d["clipping"] = l.clipping;
    d["flags"] = l.flags;
    d["visible"] = l.visible != 0;
    d["parent"] = l.parent;
    d["has_transparency"] = l.hasTransparency != 0;
    d["has_mask"] = l.hasMask != 0;
    d["mask_left"] = l.maskLeft;
    d["mask_top"] = l.maskTop;
    d["mask_right"] = l.maskRight;
    d["mask_bottom"] = l.maskBottom;
    d["mask_default_color"] = l.maskDefaultColor;
    d["mask_flags"] = l.maskFlags;
    // Names in old files are not always valid UTF-8 even after the module's reading.
    d["name"] =
        py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(l.name, Py_ssize_t(std::strlen(l.name)), "replace"));
    return d;
}

PixelAsk askOf(int32_t source, int32_t layer, int32_t sample, int32_t space, int32_t color, uint32_t flags,
               std::vector<int8_t> visibility) {
    return PixelAsk{source, layer, sample, space, color, flags, std::move(visibility)};
}

// ---- saving -----------------------------------------------------------------

// The rows of a C-contiguous array of the job's sample size.
HeldRows heldRows(const py::object& value, int32_t depth, std::vector<py::array>& keep) {
    if (value.is_none()) return {};
    py::array a = py::array::ensure(value, py::array::c_style);
    if (!a || a.ndim() < 2 || a.itemsize() != depth / 8)
        throw py::value_error("pixel arrays must be C-contiguous, of the document's sample size");
    keep.push_back(a);
    HeldRows h;
    h.data = static_cast<const uint8_t*>(a.data());
    h.rows = static_cast<uint32_t>(a.shape(0));
    h.rowBytes = a.shape(0) == 0 ? 0 : uint64_t(a.nbytes()) / uint64_t(a.shape(0));
    return h;
}

std::array<char, 4> blendKeyOf(const std::string& key) {
    if (key.size() != 4) throw py::value_error("a blend key has four characters: " + key);
    return {key[0], key[1], key[2], key[3]};
}

SaveMask maskOf(const py::dict& m, int32_t depth, std::vector<py::array>& keep) {
    SaveMask mask;
    mask.left = m["left"].cast<int32_t>();
    mask.top = m["top"].cast<int32_t>();
    mask.width = m["width"].cast<uint32_t>();
    mask.height = m["height"].cast<uint32_t>();
    mask.defaultColor = m["default_color"].cast<uint8_t>();
    mask.flags = m["flags"].cast<uint8_t>();
    mask.pixels = heldRows(m["pixels"], depth, keep);
    return mask;
}

SaveLayerJob layerJobOf(const py::dict& l, int32_t depth, std::vector<py::array>& keep) {
    SaveLayerJob job;
    job.name = l["name"].cast<std::string>();
    job.kind = l["kind"].cast<int32_t>();
    job.left = l["left"].cast<int32_t>();
    job.top = l["top"].cast<int32_t>();
    job.width = l["width"].cast<uint32_t>();
    job.height = l["height"].cast<uint32_t>();
    job.hasAlpha = l["has_alpha"].cast<bool>();
    job.opacity = l["opacity"].cast<uint8_t>();
    job.clipping = l["clipping"].cast<uint8_t>();
    job.flags = l["flags"].cast<uint8_t>();
    job.blendKey = blendKeyOf(l["blend_key"].cast<std::string>());
    if (!l["fill_opacity"].is_none()) job.fillOpacity = l["fill_opacity"].cast<uint8_t>();
    if (!l["mask"].is_none()) job.mask = maskOf(l["mask"].cast<py::dict>(), depth, keep);
    job.pixels = heldRows(l["pixels"], depth, keep);
    return job;
}

void save(const py::dict& d, const py::list& layers) {
    SaveJob job;
    std::vector<py::array> keep;
    job.path = d["path"].cast<std::string>();
    job.label = d["label"].cast<std::string>();
    job.version = d["version"].cast<int32_t>();
    job.colorMode = d["color_mode"].cast<int32_t>();
    job.depth = d["depth"].cast<int32_t>();
    job.width = d["width"].cast<uint32_t>();
    job.height = d["height"].cast<uint32_t>();
    job.hasAlpha = d["has_alpha"].cast<bool>();
    job.compression = d["compression"].cast<int32_t>();
    job.xResolution = d["x_resolution"].cast<int32_t>();
    job.yResolution = d["y_resolution"].cast<int32_t>();
    if (!d["profile"].is_none()) job.profile = d["profile"].cast<std::string>();
    job.srgb = d["srgb"].cast<bool>();
    job.threads = d["threads"].cast<int32_t>();
    job.composite = heldRows(d["pixels"], job.depth, keep);
    for (const py::handle& l : layers) job.layers.push_back(layerJobOf(l.cast<py::dict>(), job.depth, keep));
    py::gil_scoped_release unlocked;
    saveDocument(job);
}

}  // namespace
}  // namespace pxpy

PYBIND11_MODULE(_pxpsd, m) {
    using namespace pxpy;
    m.doc() = "The PSD module's extension interface, as the pxpsd package uses it.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const HostError& e) {
            raiseError(e);
        }
    });

    m.def("capabilities", &capabilities, "PX_CAN_* bits of the loaded module.");
    m.def("result_name", &resultName);
    m.def("result_text", [](int32_t code) { return std::string(pxResultText(code)); });

    py::class_<RowStream, std::shared_ptr<RowStream>>(m, "RowStream")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](RowStream& s) {
                 std::optional<Pixels> band;
                 {
                     py::gil_scoped_release unlocked;
                     band = s.next();
                 }
                 if (!band) throw py::stop_iteration();
                 const uint32_t top = band->top;
                 return py::make_tuple(top, arrayOf(std::move(*band)));
             })
        .def("close", &RowStream::stop, py::call_guard<py::gil_scoped_release>());

    py::class_<Document, std::shared_ptr<Document>>(m, "DocumentCore")
        .def(py::init([](const py::bytes& path, const std::string& label, int32_t threads) {
                 std::string name = path;
                 py::gil_scoped_release unlocked;
                 return std::make_shared<Document>(name, label, threads);
             }),
             py::arg("path"), py::arg("label"), py::arg("threads") = 0)
        .def("close", &Document::close, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("closed", &Document::closed)
        .def("describe",
             [](Document& d) {
                 PxDocumentInfo info;
                 {
                     py::gil_scoped_release unlocked;
                     info = d.describe();
                 }
                 return infoDict(info);
             })
        .def("layer",
             [](Document& d, int32_t index) {
                 PxLayerDescription layer;
                 {
                     py::gil_scoped_release unlocked;
                     layer = d.layer(index);
                 }
                 return layerDict(layer);
             })
        .def("profile",
             [](Document& d) -> py::object {
                 std::optional<std::string> bytes;
                 {
                     py::gil_scoped_release unlocked;
                     bytes = d.profile();
                 }
                 if (!bytes) return py::none();
                 return py::bytes(*bytes);
             })
        .def(
            "load",
            [](Document& d, int32_t source, int32_t layer, int32_t sample, int32_t space, int32_t color, uint32_t flags,
               std::vector<int8_t> visibility) {
                PixelAsk ask = askOf(source, layer, sample, space, color, flags, std::move(visibility));
                Pixels p;
                {
                    py::gil_scoped_release unlocked;
                    p = d.load(ask);
                }
                return arrayOf(std::move(p));
            },
            py::arg("source"), py::arg("layer"), py::arg("sample"), py::arg("space"), py::arg("color"),
            py::arg("flags"), py::arg("visibility") = std::vector<int8_t>{})
        .def(
            "rows",
            [](const std::shared_ptr<Document>& d, uint32_t band, int32_t source, int32_t layer, int32_t sample,
               int32_t space, int32_t color, uint32_t flags, std::vector<int8_t> visibility) {
                return RowStream::start(d, askOf(source, layer, sample, space, color, flags, std::move(visibility)),
                                        band);
            },
            py::arg("band"), py::arg("source"), py::arg("layer"), py::arg("sample"), py::arg("space"), py::arg("color"),
            py::arg("flags"), py::arg("visibility") = std::vector<int8_t>{});

    m.def("save", &save, py::arg("request"), py::arg("layers"));
}
