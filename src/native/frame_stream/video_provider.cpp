// _VideoObjectProvider: reads a video stream's facts and hands out a lazy frame generator.
#include "frame_stream/frame_stream.hpp"

#include <cstdint>
#include <limits>

namespace velmora::frame_stream {

using core::Args;
using core::Gate;
using core::get_attr;

namespace {

constexpr const char *kProviderDoc =
    "Builds a self.FRAME_STREAM_TYPE object from a video stream of an opened PyAV container.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "stream_index : int\n"
    "    Index of the video stream among the container's video streams (typically 0).\n"
    "pixel_format : Optional[str]\n"
    "    Pixel format to convert the frames to; None keeps the source format.\n"
    "rotation : Optional[int]\n"
    "    Extra counter-clockwise rotation in degrees, added to the stream's own.\n"
    "height : Optional[int]\n"
    "    Height to resize the frames to; None keeps the source height.\n"
    "width : Optional[int]\n"
    "    Width to resize the frames to; None keeps the source width.\n";

constexpr const char *kGetDataDoc =
    "Constructs a self.FRAME_STREAM_TYPE object whose frames are decoded lazily.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : InputContainer\n"
    "    An opened PyAV input container; the frame generator closes it once it has\n"
    "    delivered the last frame of the region of interest.\n"
    "roi : Optional[Tuple[int, int]]\n"
    "    (start, end) in milliseconds, both ends inclusive, or None for the whole stream.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "VideoInterface\n"
    "    The constructed object.\n";

constexpr const char *kReadRotationDoc =
    "Decodes the first frame of `video_stream`, seeks its container back to the start\n"
    "and returns the frame's recorded counter-clockwise rotation in degrees.";

constexpr const char *kDecodeFramesDoc =
    "Yields the frames of `video_stream` with pts from `start_pts` to `end_pts` (both\n"
    "inclusive) as VideoFrame objects, converted to `pixel_format`, resized to\n"
    "`height` x `width` and rotated counter-clockwise by `rotation` degrees; closes the\n"
    "container when the region or the stream ends.";

bool contains(nb::handle container, nb::handle item) {
    // The check uses the `in` protocol of container. A negative result means Python raised an
    // error, and that error is rethrown as a C++ exception.
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        core::raise_current();
    return r != 0;
}

// Only rotation is validated. It may be None or one of SUPPORTED_ROTATION, which is read through
// self so that a subclass or instance attribute can change the list. pixel_format, height and
// width are stored as given.
nb::object init(const Args &a) {
    nb::handle self = a[0], rotation = a[3];
    if (!rotation.is_none()) {
        nb::object supported = get_attr(self, "SUPPORTED_ROTATION");
        if (!contains(supported, rotation))
            core::raise_str(PyExc_ValueError, "Specified `rotation` value is not supported. Has to be one of (" +
                                                  core::str_of(supported) + ").");
    }
    // The names follow the argument order a[1] to a[5], so this table and the signature in
    // video_provider_class must change together.
    static const char *const names[] = {"stream_index", "pixel_format", "rotation", "height", "width"};
    for (size_t i = 0; i < 5; ++i)
        core::set_attr(self, names[i], a[i + 1]);
    return nb::none();
}

// `configured` when it is truthy, else `fallback`.
nb::object configured_or(nb::object configured, nb::handle fallback) {
    // The test is truthiness, not None, so a configured 0 or empty string also falls back. For
    // example, height 0 means the source height, and rotation 0 adds nothing.
    return truthy(configured) ? configured : nb::borrow(fallback);
}

// int((milliseconds / 1000) // time_base): floor division of a float by the
// Fraction, carried out in floating point as the interpreter does it.
nb::object pts_of_milliseconds(nb::handle milliseconds, nb::handle time_base) {
    // True division gives seconds as a float, and flooring a float by a Fraction works in floating
    // point. For example, 1500 ms with a time base of 1/1024 gives 1.5 // (1/1024) = 1536.0, which
    // becomes the int 1536.
    nb::object seconds = checked(PyNumber_TrueDivide(milliseconds.ptr(), nb::int_(1000).ptr()));
    nb::object units = checked(PyNumber_FloorDivide(seconds.ptr(), time_base.ptr()));
    return checked(PyNumber_Long(units.ptr()));
}

// start and end bound the pts values that _decode_frames is asked to yield. span feeds only the
// reported duration.
struct PtsRange {
    nb::object start, end;
    nb::object span;  // the duration in pts units; null when unknown
};

// The region of interest in stream pts units, both ends inclusive.
PtsRange pts_range(nb::handle roi, nb::handle video_stream, nb::handle time_base) {
    // The signature gates roi as a tuple, which is why the unchecked tuple macros can be used on
    // it.
    if (!roi.is_none()) {
        Py_ssize_t size = PyTuple_GET_SIZE(roi.ptr());
        if (size > 2)
            core::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        // The messages match Python's own unpacking errors. %.1s prints the first character of "s"
        // or nothing, so (5,) reads "need more than 1 value to unpack".
        if (size < 2)
            core::raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
        nb::object start = pts_of_milliseconds(PyTuple_GET_ITEM(roi.ptr(), 0), time_base);
        nb::object end = pts_of_milliseconds(PyTuple_GET_ITEM(roi.ptr(), 1), time_base);
        // Example: roi (0, 1500) at a time base of 1/1024 gives start 0, end 1536 and span 1536.
        return {start, end, checked(PyNumber_Subtract(end.ptr(), start.ptr()))};
    }
    // Without a region every frame from 0 on is read: a stream's duration does
    // not bound its timestamps, which start well after 0 in MPEG-TS as the
    // ffmpeg tool writes it and in any cut of a longer recording.
    PtsRange whole{nb::int_(0), nb::int_(std::numeric_limits<int64_t>::max()), get_attr(video_stream, "duration")};
    // A stream duration of None means it is unknown, so the container's duration is tried next.
    if (!whole.span.is_none())
        return whole;
    // Matroska and WebM record no stream duration: fall back on the container's
    // (in microseconds), unknown too in a streamed file.
    nb::object container_duration = get_attr(get_attr(video_stream, "container"), "duration");
    // A null object, not None, marks the span as unknown. get_data tests it with is_valid and
    // reports a NaN duration.
    whole.span = container_duration.is_none() ? nb::object() : pts_of_microseconds(container_duration, time_base);
    return whole;
}

// self._read_frame_rotation(video_stream=video_stream). A stream without a frame
// ends the reader with StopIteration (ours, or an override that takes the next
// decoded frame); raised from here it would silently end a caller's loop.
nb::object recorded_rotation(nb::handle self, nb::handle video_stream) {
    // The reader is called through self, so a subclass's _read_frame_rotation is used. Only
    // StopIteration is caught; every other error propagates unchanged.
    try {
        return get_attr(self, "_read_frame_rotation")(nb::arg("video_stream") = video_stream);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_StopIteration))
            throw;
    }
    // The ValueError names the stream by its configured stream_index, formatted with %S.
    core::raise(PyExc_ValueError, "The video stream (%S) holds no frame.", get_attr(self, "stream_index").ptr());
}

nb::object get_data(const Args &a) {
    nb::handle self = a[0], data = a[1], roi = a[2];
    // PyObject_IsInstance returns -1 on error, 0 for no and 1 for yes, so the error case is
    // handled first.
    int is_container = PyObject_IsInstance(data.ptr(), refs.input_container.ptr());
    if (is_container < 0)
        core::raise_current();
    if (!is_container)
        core::raise(PyExc_TypeError, "`data` is expected to be of type (av.InputContainer), got (%s)",
                    core::short_name(data).c_str());
    // stream_index counts only the container's video streams. An out-of-range index propagates the
    // lookup's own error.
    nb::object video_stream = checked(
        PyObject_GetItem(get_attr(get_attr(data, "streams"), "video").ptr(), get_attr(self, "stream_index").ptr()));

    // Threads first: once the rotation probe has opened the codec they can no
    // longer be chosen. The probe then waits for the decoder threads' first frame.
    use_frame_threads(video_stream);
    nb::object recorded = recorded_rotation(self, video_stream);
    // extra is 0 when rotation is None or 0. The sum is not reduced, so a recorded 90 plus an
    // extra 270 passes 360 on to _decode_frames.
    nb::object extra = configured_or(get_attr(self, "rotation"), nb::int_(0));
    nb::object rotation = checked(PyNumber_Add(recorded.ptr(), extra.ptr()));

    nb::object codec_context = get_attr(video_stream, "codec_context");
    // Formats are resolved before the support check, so a source format outside
    // SUPPORTED_PIXEL_FORMATS is rejected unless pixel_format is configured.
    nb::object pixel_format = configured_or(get_attr(self, "pixel_format"), get_attr(codec_context, "pix_fmt"));
    nb::object height = configured_or(get_attr(self, "height"), get_attr(video_stream, "height"));
    nb::object width = configured_or(get_attr(self, "width"), get_attr(video_stream, "width"));
    nb::object supported = get_attr(self, "SUPPORTED_PIXEL_FORMATS");
    if (!contains(supported, pixel_format))
        core::raise_str(PyExc_ValueError,
                        "The output pixel format (" + core::str_of(pixel_format) +
                            ") is not supported. If you are using the source format, consider changing it by setting "
                            "the `pixel_format` parameter of the provider to one of the supported ones: " +
                            core::str_of(supported) + ".");

    nb::object time_base = get_attr(video_stream, "time_base");
    PtsRange range = pts_range(roi, video_stream, time_base);
    // The generator is created here, but decoding starts only when it is iterated. It is called
    // through self, so an override of _decode_frames is used.
    nb::object frames = get_attr(self, "_decode_frames")(
        nb::arg("video_stream") = video_stream, nb::arg("start_pts") = range.start, nb::arg("end_pts") = range.end,
        nb::arg("rotation") = rotation, nb::arg("pixel_format") = pixel_format, nb::arg("height") = height,
        nb::arg("width") = width);

    // Python's % with a positive divisor is never negative, so 90, 270 and -90 all give 90 and
    // swap the sides. For example, a 1920x1080 stream turned 90 degrees is reported as height 1920
    // and width 1080.
    nb::object quarter = checked(PyNumber_Remainder(rotation.ptr(), nb::int_(180).ptr()));
    bool swapped = truthy(quarter);
    nb::object bit_rate = get_attr(codec_context, "bit_rate");
    if (bit_rate.is_none())
        bit_rate = nb::int_(0);  // FFmpeg's own value for an unknown bit rate
    nb::object duration;
    if (range.span.is_valid()) {
        // Example: a time base of 1/1024 times a span of 1536 is the Fraction 3/2, reported as 1.5
        // seconds.
        duration = checked(PyNumber_Float(checked(PyNumber_Multiply(time_base.ptr(), range.span.ptr())).ptr()));
    } else {
        duration = nb::float_(std::numeric_limits<double>::quiet_NaN());
    }
    // The object is built through FRAME_STREAM_TYPE, so a subclass can set its own result type.
    // framerate is converted from the stream's average_rate to a float.
    return get_attr(self, "FRAME_STREAM_TYPE")(
        nb::arg("frames") = frames,
        nb::arg("framerate") = checked(PyNumber_Float(get_attr(video_stream, "average_rate").ptr())),
        nb::arg("pixel_format") = pixel_format, nb::arg("height") = swapped ? width : height,
        nb::arg("width") = swapped ? height : width, nb::arg("time_base") = time_base,
        nb::arg("codec_name") = get_attr(codec_context, "name"), nb::arg("bit_rate") = bit_rate,
        nb::arg("duration") = duration);
}

nb::object read_frame_rotation(const Args &a) {
    nb::handle video_stream = a[0];
    nb::object container = get_attr(video_stream, "container");
    // Only the first frame is taken. The iterator is released before the seek, which ends the
    // partial decode first.
    nb::object decoded = decode_stream(container, video_stream);
    PyObject *first = PyIter_Next(decoded.ptr());
    if (!first) {
        if (PyErr_Occurred())
            core::raise_current();
        // An empty stream raises StopIteration, as next() would; recorded_rotation turns it into a
        // ValueError.
        PyErr_SetNone(PyExc_StopIteration);
        core::raise_current();
    }
    nb::object frame = nb::steal(first);
    decoded.reset();
    // Rewinding to 0 lets the frame generator created later decode from the start of the stream.
    get_attr(container, "seek")(0);
    nb::object rotation = get_attr(frame, "rotation");
    // Only None or an exact int is returned; a bool or any other subclass of int is rejected as
    // well.
    if (!rotation.is_none() && !PyLong_CheckExact(rotation.ptr()))
        core::raise(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(rotation.ptr())->tp_name);
    return rotation;
}

nb::object decode_frames_checked(const Args &a) {
    // pixel_format is gated after the integer parameters.
    nb::handle pixel_format = a[4];
    // pixel_format has no gate in its signature, so it is checked here; only an exact str passes,
    // and a str subclass is refused.
    if (!PyUnicode_CheckExact(pixel_format.ptr()))
        core::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                    "pixel_format", "str", core::tp_name(pixel_format));
    return decode_frames(a);
}

}  // namespace

nb::object video_provider_class(const core::Module &mod, nb::handle video_object_type) {
    using core::Param;
    // These lists become class attributes and are read through self in init and get_data.
    nb::list rotations;
    for (int degrees : {0, 90, 180, 270})
        rotations.append(degrees);
    nb::list pixel_formats;
    pixel_formats.append("rgb24");
    pixel_formats.append("bgr24");
    core::ClassBuilder cls(mod, "_VideoObjectProvider", {});
    cls.doc(kProviderDoc)
        .attr("FRAME_STREAM_TYPE", video_object_type)
        .attr("SUPPORTED_ROTATION", rotations)
        .attr("SUPPORTED_PIXEL_FORMATS", pixel_formats)
        .method("__init__",
                {{{"self"},
                  {"stream_index", "int", Gate::Int},
                  {"pixel_format", "Optional[str]", Gate::Str, true},
                  {"rotation", "Optional[int]", Gate::Int, true},
                  {"height", "Optional[int]", Gate::Int, true},
                  {"width", "Optional[int]", Gate::Int, true}},
                 "None",
                 true},
                init)
        .method("_get_data",
                {{{"self"}, {"data", "InputContainer"}, {"roi", "Optional[Tuple[int, int]]", Gate::Tuple, true}},
                 "VideoInterface",
                 true},
                get_data, kGetDataDoc)
        .static_method("_read_frame_rotation", {{{"video_stream", "VideoStream"}}, "int"}, read_frame_rotation,
                       kReadRotationDoc)
        .static_method("_decode_frames",
                       {{{"video_stream", "VideoStream"},
                         {"start_pts", "int", Gate::Int},
                         {"end_pts", "int", Gate::Int},
                         {"rotation", "int", Gate::Int},
                         {"pixel_format", "str"},
                         {"height", "int", Gate::Int},
                         {"width", "int", Gate::Int}},
                        "Generator[VideoFrame, None, None]"},
                       decode_frames_checked, kDecodeFramesDoc);
    return cls.build();
}

}  // namespace velmora::frame_stream
