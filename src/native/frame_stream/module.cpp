// velmora_types.frame_stream: lazily decoded video frames from a PyAV container.
#define VELMORA_NUMPY_IMPORT
#include "core/numpy.hpp"
#include "frame_stream/frame_stream.hpp"

namespace velmora::frame_stream {

// Filled once by the module initializer below and read by the other files of this module, for
// example refs.input_container in _get_data and refs.generator in __getstate__; every handle stays
// null until the import has run.
Refs refs;

namespace {

// value * times // per
nb::object floor_scaled(nb::handle value, nb::handle times, nb::handle per) {
    // The product is formed before the division so that the result is floored only once, in Python
    // integer arithmetic, which has arbitrary precision and cannot overflow.
    nb::object product = checked(PyNumber_Multiply(value.ptr(), times.ptr()));
    return checked(PyNumber_FloorDivide(product.ptr(), per.ptr()));
}

// Scaling by 10**6 as a Python int lets a time base's numerator convert seconds to microseconds
// without any float rounding.
nb::object times_million(nb::handle value) {
    return checked(PyNumber_Multiply(value.ptr(), nb::int_(1000000).ptr()));
}

}  // namespace

// pts = floor(us * den / (num * 10**6)). For example, a time base of 1/90000 and 1,500,000 µs give
// 1500000 * 90000 // 1000000 = 135000.
nb::object pts_of_microseconds(nb::handle microseconds, nb::handle time_base) {
    return floor_scaled(microseconds, core::get_attr(time_base, "denominator"),
                        times_million(core::get_attr(time_base, "numerator")));
}

// us = floor(pts * num * 10**6 / den). For example, pts 135000 at a time base of 1/90000 gives
// 135000 * 1000000 // 90000 = 1500000.
nb::object microseconds_of_pts(nb::handle pts, nb::handle time_base) {
    return floor_scaled(pts, times_million(core::get_attr(time_base, "numerator")),
                        core::get_attr(time_base, "denominator"));
}

}  // namespace velmora::frame_stream

NB_MODULE(frame_stream, m) {
    using namespace velmora;
    using frame_stream::refs;
    // The NumPy C API is made ready first, before any class that works with arrays is built.
    core::import_numpy();
    core::Module mod(m);
    // These calls bind the named attributes into the module's namespace; mod.get reads them back
    // below.
    mod.bind_from("copy", {"deepcopy"});
    mod.bind_from("dataclasses", {"dataclass"});
    mod.bind_from("fractions", {"Fraction"});
    mod.bind_from("typing", {"Generator", "Iterable", "Optional", "Tuple", "Union"});
    mod.bind_module("av", "av");
    mod.bind_module("np", "numpy");
    mod.bind_from("av.container", {"InputContainer"});
    mod.bind_from("av.video", {"VideoStream"});
    mod.bind_from_sibling("data_object", {"DataObject"});
    mod.bind_from_sibling("interfaces", {"VideoFrameInterface", "VideoInterface"});

    // core::keep holds a reference, so the raw handles in refs outlive the temporary objects they
    // came from.
    refs.deepcopy = core::keep(mod.get("deepcopy"));
    refs.fraction = core::keep(mod.get("Fraction"));
    nanobind::object abc = nanobind::module_::import_("collections.abc");
    refs.iterable = core::keep(abc.attr("Iterable"));
    refs.generator = core::keep(abc.attr("Generator"));
    refs.input_container = core::keep(mod.get("InputContainer"));
    refs.invalid_data_error = core::keep(nanobind::module_::import_("av.error").attr("InvalidDataError"));
    refs.rot90 = core::keep(mod.get("np").attr("rot90"));
    refs.video_stream = core::keep(mod.get("VideoStream"));
    nanobind::object thread_type = nanobind::module_::import_("av.codec.context").attr("ThreadType");
    refs.slice_threads = core::keep(thread_type.attr("SLICE"));
    refs.auto_threads = core::keep(thread_type.attr("AUTO"));

    // VideoFrame is stored in refs as well as added to the module, so the frame-decoding code can
    // reach it without a module lookup.
    nanobind::object video_frame = frame_stream::video_frame_class(mod);
    refs.video_frame = core::keep(video_frame);
    mod.add("VideoFrame", video_frame);
    // VideoObject is built before the provider because the provider class takes it as its
    // FRAME_STREAM_TYPE attribute.
    nanobind::object video_object = frame_stream::video_object_class(mod);
    mod.add("VideoObject", video_object);
    mod.add("_VideoObjectProvider", frame_stream::video_provider_class(mod, video_object));

    // The media library reports nothing below panic level in this process.
    nanobind::object logging = nanobind::module_::import_("av.logging");
    // The level is set on PyAV's logging at import time and applies to all of its use in the
    // process, not only to this module.
    logging.attr("set_level")(logging.attr("PANIC"));
}
