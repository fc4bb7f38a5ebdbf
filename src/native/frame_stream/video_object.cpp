// VideoFrame and VideoObject.
#include "frame_stream/frame_stream.hpp"

namespace velmora::frame_stream {

using core::Args;
using core::Gate;
using core::get_attr;
using core::set_attr;

namespace {

constexpr const char *kVideoObjectDoc =
    "A simple implementation of VideoInterface with predefined frames.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "frames : Iterable[VideoFrame]\n"
    "    The frames, normally VideoFrame objects; a generator is consumed by the\n"
    "    first full iteration of `frames`, a list can be iterated any number of times.\n"
    "framerate : float\n"
    "    The average framerate of the source video stream, in frames per second.\n"
    "pixel_format : str\n"
    "    Pixel format of the frames, e.g. \"rgb24\".\n"
    "height : int\n"
    "    Height of the frames in pixels.\n"
    "width : int\n"
    "    Width of the frames in pixels.\n"
    "time_base : Union[Fraction, Tuple[int, int]]\n"
    "    Seconds per unit of the frames' `pts`; a pair (numerator, denominator)\n"
    "    is converted to a Fraction.\n"
    "codec_name : str\n"
    "    Codec of the source video stream, e.g. \"h264\".\n"
    "bit_rate : int\n"
    "    Bit rate of the source video stream (0 when unknown).\n"
    "duration : float\n"
    "    Duration of the video object in seconds.\n";

// The arguments arrive in declared order. The signature has already gated framerate, pixel_format,
// height, width, codec_name, bit_rate and duration; only frames and time_base are checked here.
nb::object init(const Args &a) {
    nb::handle self = a[0], frames = a[1], framerate = a[2], pixel_format = a[3], height = a[4], width = a[5],
               time_base = a[6], codec_name = a[7], bit_rate = a[8], duration = a[9];
    // An exact list skips the isinstance check against the Iterable ABC. Anything else must count
    // as an Iterable, so a str or a dict also passes.
    if (!PyList_CheckExact(frames.ptr()) && !core::is_instance(frames, refs.iterable))
        core::raise(PyExc_TypeError, "`frames` parameter is expected to be an Iterable, got (%s).",
                    core::short_name(frames).c_str());
    // The time base is converted before any attribute is set. A rejected frames value or time base
    // therefore leaves self without any of its attributes.
    nb::object fraction = core::time_base_fraction(time_base, refs.fraction);
    set_attr(self, "_frames", frames);
    set_attr(self, "_framerate", framerate);
    set_attr(self, "_pixel_format", pixel_format);
    set_attr(self, "_height", height);
    set_attr(self, "_width", width);
    set_attr(self, "_time_base", fraction);
    set_attr(self, "_codec_name", codec_name);
    set_attr(self, "_bit_rate", bit_rate);
    set_attr(self, "_duration", duration);
    return nb::none();
}

// copy.deepcopy(value); the atomic types it returns unchanged are answered here.
nb::object deep_copy(nb::object value) {
    // Exact float, int and str values and None are returned as the same object, which deepcopy
    // would also do, avoiding a Python-level call. Subclasses of these types still go through
    // deepcopy.
    PyObject *p = value.ptr();
    if (PyFloat_CheckExact(p) || PyLong_CheckExact(p) || PyUnicode_CheckExact(p) || p == Py_None)
        return value;
    return refs.deepcopy(value);
}

// A getter returning a deep copy of the attribute `stored`.
core::Impl copy_of(const char *stored) {
    // The lambda keeps the pointer, not a copy of the text, so stored must point at static storage
    // such as a string literal.
    return [stored](const Args &a) { return deep_copy(get_attr(a[0], stored)); };
}

// Each read of the property returns a new generator over the stored _frames. With a list it can be
// read again and again; a stored generator is shared by all of them and is used up by the first
// full pass.
nb::object frames(const Args &a) { return core::delegating_generator(get_attr(a[0], "_frames")); }

nb::object to_str(const Args &a) {
    nb::handle self = a[0];
    // PyType_GetName returns a new reference or null with an error set. owned_name takes ownership
    // so the reference is released on every path, including when the format call below fails.
    PyObject *type_name = PyType_GetName(Py_TYPE(self.ptr()));
    if (!type_name)
        core::raise_current();
    nb::object owned_name = nb::steal(type_name);
    // %U inserts the actual type name, so subclasses show their own name. The {} slots are then
    // filled by str.format from the public properties, each of which returns a deep copy.
    nb::object tmpl = checked(PyUnicode_FromFormat(
        "%U(height: {}, width: {}, framerate: {}, pixel_fromat: {})", type_name));
    return tmpl.attr("format")(get_attr(self, "height"), get_attr(self, "width"), get_attr(self, "framerate"),
                               get_attr(self, "pixel_format"));
}


// Pickling and copying keep the attribute dictionary, except that frames
// decoded on demand cannot be saved: those are refused with the reason.
nb::object get_state(const Args &a) {
    nb::handle self = a[0];
    nb::object state = get_attr(self, "__dict__");
    // The instance dict is read directly rather than through the frames property, which would wrap
    // the stored value in a new generator and hide its type.
    PyObject *frames = PyDict_GetItemWithError(state.ptr(), core::intern("_frames").ptr());
    // A null result with no error means _frames is absent; in that case the dict is returned
    // unchecked.
    if (!frames && PyErr_Occurred())
        core::raise_current();
    // Only a generator is refused. A list or any other iterable is pickled along with the rest of
    // the dict.
    if (frames && core::is_instance(frames, refs.generator))
        core::raise(PyExc_TypeError,
                    "cannot pickle '%s' object: its frames are a generator, which decodes on demand and "
                    "cannot be saved; build the object from a list of the frames to pickle it",
                    core::short_name(self).c_str());
    return state;
}

}  // namespace

nb::object video_frame_class(const core::Module &mod) {
    // VideoFrame defines no members here; its only base is VideoFrameInterface, and
    // build_dataclass makes the class.
    return core::ClassBuilder(mod, "VideoFrame", {mod.get("VideoFrameInterface")}).build_dataclass();
}

nb::object video_object_class(const core::Module &mod) {
    using core::Param;
    const Param self{"self"};
    // VideoInterface is listed before DataObject, so in Python's method resolution its members
    // take precedence over DataObject's.
    core::ClassBuilder cls(mod, "VideoObject", {mod.get("VideoInterface"), mod.get("DataObject")});
    cls.doc(kVideoObjectDoc)
        .method("__init__",
                {{self,
                  {"frames", "Iterable[VideoFrame]"},
                  {"framerate", "float", Gate::Real},
                  {"pixel_format", "str", Gate::Str},
                  {"height", "int", Gate::Int},
                  {"width", "int", Gate::Int},
                  {"time_base", "Union[Fraction, Tuple[int, int]]"},
                  {"codec_name", "str", Gate::Str},
                  {"bit_rate", "int", Gate::Int},
                  {"duration", "float", Gate::Real}},
                 "None"},
                init)
        .property("frames", "Generator[VideoFrame, None, None]", "Yields video frames as NumPy arrays.", frames)
        .property("framerate", "float", "The average framerate of the source video stream.",
                  copy_of("_framerate"))
        .property("pixel_format", "str", "List containing the pixel format of the yielded frames.",
                  copy_of("_pixel_format"))
        .property("height", "int", "Height of the yielded frames.", copy_of("_height"))
        .property("width", "int", "Width of the yielded frames.", copy_of("_width"))
        .property("time_base", "Fraction", "Returns the Fraction time base in seconds for the video data.",
                  copy_of("_time_base"))
        .property("codec_name", "str", "Codec name of the source video stream.", copy_of("_codec_name"))
        .property("bit_rate", "int", "Bit rate of the source video stream.", copy_of("_bit_rate"))
        .property("duration", "float", "Duration of the video object in seconds.", copy_of("_duration"))
        .method("__str__", {{self}, "str"}, to_str)
        .repr_from_str()
        .method("__getstate__", {{self}, "dict"}, get_state);
    return cls.build();
}

}  // namespace velmora::frame_stream
