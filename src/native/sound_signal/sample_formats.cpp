// The supported sample formats and channel layouts, and SampleFormatInfo.
#include "core/numpy.hpp"
#include "sound_signal/sound_signal.hpp"

namespace velmora::sound_signal {

namespace {

// The packed and planar variant of a format share one row: the sample buffer
// always holds interleaved samples, whatever the frames' layout was.
constexpr SampleFormat kSampleFormats[] = {
    {"s16", "s16p", NPY_INT16, 2, 32768.0},
    {"s32", "s32p", NPY_INT32, 4, 2147483648.0},
    {"flt", "fltp", NPY_FLOAT32, 4, 1.0},
    {"dbl", "dblp", NPY_FLOAT64, 8, 1.0},
};

bool equals(nb::handle text, const char *ascii) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

}  // namespace

const SampleFormat *lookup_sample_format(nb::handle name) {
    for (const SampleFormat &row : kSampleFormats)
        if (equals(name, row.packed) || equals(name, row.planar))
            return &row;
    return nullptr;
}

const SampleFormat &find_sample_format(nb::handle name) {
    if (const SampleFormat *row = lookup_sample_format(name))
        return *row;
    core::raise(PyExc_ValueError, "Unsupported sample format (%S).", name.ptr());
}

long layout_channels(nb::handle name) {
    if (equals(name, "mono"))
        return 1;
    if (equals(name, "stereo"))
        return 2;
    core::raise(PyExc_ValueError, "Unsupported layout: %S.", name.ptr());
}

nb::object sample_format_info_class(const core::Module &mod) {
    core::ClassBuilder cls(mod, "SampleFormatInfo", {});
    nb::dict annotations;
    annotations["dtype"] = nb::str("np.dtype");
    annotations["norm_factor"] = nb::str("float");
    cls.doc("Dataclass for holding the information about audio sample formats.")
        .attr("__annotations__", annotations);
    return cls.build_dataclass();
}

}  // namespace velmora::sound_signal
