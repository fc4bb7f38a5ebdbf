// _AudioObjectProvider: decodes an audio stream of a PyAV container into an AudioObject.
#include "core/numpy.hpp"
#include "sound_signal/sound_signal.hpp"

#include <climits>
#include <iterator>
#include <optional>
#include <tuple>

namespace velmora::sound_signal {

using core::Args;
using core::Gate;
using core::get_attr;

namespace {

// The stage operations as the class defines them; a stage is "replaced" when the
// instance resolves its name to anything else.
constexpr const char *kStageNames[] = {
    "_ignore_invalid_frames", "_group_frames",       "_calculate_weighted_pts", "_resample_frames",
    "_read_frames",           "_format_audio_array", "_get_layout_channels",    "_get_format_info",
};
// Filled by audio_provider_class with the class's own function object for each stage, in the same
// order as kStageNames; stages_are_own compares against these by identity, so they must be set
// before any _get_data call.
nb::handle own_stages[std::size(kStageNames)];

// Resolves each stage name on the instance, so an instance attribute or a subclass override is
// what is found, and returns false at the first one whose function is not the class's own; true
// means the fused reader and formatter may stand in for the staged ones.
bool stages_are_own(nb::handle self) {
    for (size_t i = 0; i < std::size(kStageNames); ++i) {
        nb::object found = get_attr(self, kStageNames[i]);
        // Class methods such as _group_frames come back as a bound method made fresh on each
        // lookup, so the comparison uses the function inside it; a static method comes back as the
        // function itself.
        nb::handle function = PyMethod_Check(found.ptr()) ? PyMethod_GET_FUNCTION(found.ptr()) : found.ptr();
        if (!function.is(own_stages[i]))
            return false;
    }
    return true;
}

// Calls Fraction(num, den); for example, get_data passes (1, 44100) to get Fraction(1, 44100). Any
// error Fraction raises, such as a zero denominator, is propagated by checked.
nb::object fraction(nb::handle num, nb::handle den) {
    return checked(PyObject_CallFunctionObjArgs(refs.fraction.ptr(), num.ptr(), den.ptr(), nullptr));
}

// A special method looked up on the type and bound to obj, as `with` does.
nb::object special_method(nb::handle obj, const char *name) {
    // The lookup goes through the type's MRO, not the instance dict, so an instance attribute
    // named __exit__ or __enter__ is ignored. A missing name raises AttributeError carrying that
    // name.
    PyObject *descr = _PyType_Lookup(Py_TYPE(obj.ptr()), core::intern(name).ptr());
    if (!descr) {
        PyErr_SetObject(PyExc_AttributeError, core::intern(name).ptr());
        core::raise_current();
    }
    // A descriptor with __get__, such as a plain function, is bound to obj and its type. An object
    // without __get__ is returned as found.
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get)
        return nb::borrow(descr);
    return checked(get(descr, obj.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))));
}

// The stream's layout name; a layout of unspecified channel order ("1 channels")
// is named by the default layout of its channel count, as FFmpeg guesses it.
nb::object stream_layout_name(nb::handle stream) {
    // Example: a one-channel stream whose layout is named "1 channels" equals the built string, so
    // the name is taken from AudioLayout("1c") instead; any other name, such as one naming a known
    // order, is returned unchanged.
    nb::object layout = get_attr(stream, "layout");
    nb::object name = get_attr(layout, "name");
    nb::object channels = get_attr(layout, "nb_channels");
    nb::object unspecified = checked(PyUnicode_FromFormat("%S channels", channels.ptr()));
    // str() of nb_channels is spliced in with %S, so the comparison is between two Python strings.
    if (!core::compare(name, unspecified, Py_EQ))
        return name;
    nb::object default_name = checked(PyUnicode_FromFormat("%Sc", channels.ptr()));
    return get_attr(nb::borrow(refs.audio_layout)(default_name), "name");
}

// ---------------------------------------------------------------------------
// _get_data

// What the reading inside the container's context hands to the formatting.
struct Decoded {
    // Stream properties resolved in read_container, each either configured on the provider or
    // taken from the stream.
    nb::object layout, sample_format, sampling_rate, codec_name;
    nb::object timestamps;
    nb::object buffer;  // the staged reader's sample buffer
    // Set only when the fused path was taken; get_data uses its presence to choose format_native
    // and the adopting construction.
    std::optional<NativeSink> native;  // the fused reader's samples
};

// Looks the stage up on self, so overrides are honoured, and passes every argument by keyword with
// no positional ones. An overriding stage must therefore accept these exact parameter names.
nb::object call_stage(nb::handle self, const char *name, std::initializer_list<std::pair<const char *, nb::handle>> kw) {
    nb::object stage = get_attr(self, name);
    nb::dict kwargs;
    for (const auto &[key, value] : kw)
        kwargs[core::intern(key)] = value;
    nb::object empty = checked(PyTuple_New(0));
    return checked(PyObject_Call(stage.ptr(), empty.ptr(), kwargs.ptr()));
}

// Runs inside the container's context. It resolves the output properties, chains the frame stages,
// then reads either natively or through the staged _read_frames, filling out for formatting after
// the context is left.
void read_container(nb::handle self, nb::handle container, nb::handle roi, Decoded &out) {
    nb::object streams = get_attr(get_attr(container, "streams"), "audio");
    // stream_index subscripts the container's audio streams; an index out of range raises from
    // that subscript.
    nb::object stream = checked(PyObject_GetItem(streams.ptr(), get_attr(self, "stream_index").ptr()));
    nb::object codec_context = get_attr(stream, "codec_context");
    out.codec_name = get_attr(codec_context, "name");
    // Without a region every frame from time 0 on is read: a duration (estimated
    // by some containers, missing in others) bounds no frame. Frames before 0
    // (encoder priming kept with negative timestamps) are not part of the signal.
    nb::object start = nb::int_(0), end = nb::int_(LLONG_MAX);
    // None and () are both falsy and read the whole stream; any other roi is unpacked as (start,
    // end) in milliseconds.
    if (truthy(roi))
        std::tie(start, end) = core::unpack_pair(roi);
    nb::object layout = get_attr(self, "layout");
    // A falsy configured value, None or "", falls back to the stream's own layout, format or rate;
    // the same holds for the next two properties.
    out.layout = truthy(layout) ? layout : stream_layout_name(stream);
    nb::object sample_format = get_attr(self, "sample_format");
    out.sample_format = truthy(sample_format) ? sample_format : get_attr(get_attr(codec_context, "format"), "name");
    nb::object rate = get_attr(self, "sampling_rate");
    // PyNumber_Long turns the rate into an int, so 44100.0 becomes 44100; this value later becomes
    // the denominator of the signal's time base.
    out.sampling_rate = checked(PyNumber_Long((truthy(rate) ? rate : get_attr(codec_context, "sample_rate")).ptr()));

    nb::object frames = decode_stream(container, stream);
    // Order matters: invalid frames are dropped before grouping, and grouping comes before
    // resampling. Each stage receives what the previous one returned.
    frames = call_stage(self, "_ignore_invalid_frames", {{"frames", frames}});
    if (truthy(get_attr(self, "group_frames")))
        frames = call_stage(self, "_group_frames", {{"frames", frames}, {"group_size", get_attr(self, "group_size")}});
    if (truthy(get_attr(self, "resample_frames")))
        frames = call_stage(self, "_resample_frames",
                            {{"frames", frames},
                             {"layout", out.layout},
                             {"sample_format", out.sample_format},
                             {"sampling_rate", out.sampling_rate}});
    // The fused reader and formatter skip the byte stream; they serve only where
    // the staged ones would accept the same arguments.
    bool fused = stages_are_own(self) && PyLong_CheckExact(start.ptr()) && PyLong_CheckExact(end.ptr()) &&
                PyUnicode_CheckExact(out.layout.ptr()) && PyUnicode_CheckExact(out.sample_format.ptr());
    if (fused) {
        // The sink is given the sample format so it can tell whether frames are float32 samples to
        // divide as they arrive.
        out.native.emplace(out.sample_format);
        // Frames are written straight into the native sink's mapped pages, without a BytesIO in
        // between.
        out.timestamps = read_frames(frames, start, end, *out.native);
    } else {
        nb::object result = call_stage(self, "_read_frames", {{"frames", frames}, {"start", start}, {"end", end}});
        // An overriding _read_frames must return a pair (buffer, timestamps).
        std::tie(out.buffer, out.timestamps) = core::unpack_pair(result);
    }
}

// Leaves the context after an exception in its body, as `with` does.
[[noreturn]] void exit_with_exception(nb::handle exit) {
    // The pending C++ exception is first turned into a Python error, so it can be fetched as a
    // type, value and traceback triple.
    core::translate_current_exception();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalising turns a bare type or a raw value into an exception instance. The traceback is
    // then attached to it, so __exit__ sees a complete exception.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback);
    PyObject *suppressed = PyObject_CallFunctionObjArgs(exit.ptr(), type, value, traceback ? traceback : Py_None, nullptr);
    // -1 when __exit__ raised or its result has no truth value; 0 when it declined to suppress.
    int suppress = suppressed ? PyObject_IsTrue(suppressed) : -1;
    Py_XDECREF(suppressed);
    // Not suppressed: the original error is restored with its traceback and raised.
    if (suppress == 0) {
        PyErr_Restore(type, value, traceback);
        core::raise_current();
    }
    // Here either __exit__ raised, and its error replaces the original one, or the error was
    // suppressed.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (suppress < 0)
        core::raise_current();
    // A suppressed error leaves no decoded data to format, so this function still raises rather
    // than returning.
    core::raise(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", "array_buffer");
}

// Enters the container's context, reads inside it and leaves it, then formats outside it. It
// builds the SOUND_SIGNAL_TYPE object from the array, the timestamps and the stream properties.
nb::object get_data(const Args &a) {
    nb::handle self = a[0], data = a[1], roi = a[2];
    // __exit__ is resolved before __enter__ is called, so an object lacking it fails before the
    // context is entered, as a with statement does.
    nb::object exit = special_method(data, "__exit__");
    nb::object enter = special_method(data, "__enter__");
    // The object __enter__ returns, not data itself, is the container that is read.
    nb::object container = checked(PyObject_CallNoArgs(enter.ptr()));
    Decoded decoded;
    try {
        read_container(self, container, roi, decoded);
    } catch (...) {
        exit_with_exception(exit);
    }
    // On success __exit__ gets three Nones; its result is ignored, and an error it raises
    // propagates.
    checked(PyObject_CallFunctionObjArgs(exit.ptr(), Py_None, Py_None, Py_None, nullptr));

    nb::object audio_array;
    // format_native returns an invalid object when the bytes do not form whole sample instants of
    // the layout.
    if (decoded.native)
        audio_array = format_native(*decoded.native, decoded.layout, decoded.sample_format);
    if (!audio_array.is_valid()) {
        if (decoded.native) {  // malformed sample bytes: let the staged formatter report them
            BytesIOSink sink;
            ByteBuffer &bytes = decoded.native->bytes;
            // The memoryview wraps the mapped bytes without copying. BytesIO.write copies them, so
            // the sink does not depend on the mapping afterwards.
            nb::object view = checked(PyMemoryView_FromMemory(reinterpret_cast<char *>(bytes.data()),
                                                              static_cast<Py_ssize_t>(bytes.size()), PyBUF_READ));
            get_attr(sink.buffer, "write")(view);
            decoded.buffer = sink.buffer;
        }
        audio_array = call_stage(self, "_format_audio_array",
                                 {{"buffer", decoded.buffer},
                                  {"layout", decoded.layout},
                                  {"sample_format", decoded.sample_format}});
    }
    // The timestamps are counted in units of 1 / sample rate, so the time base is 1 /
    // sampling_rate; for example, 48000 Hz gives Fraction(1, 48000).
    nb::object time_base = fraction(nb::int_(1), decoded.sampling_rate);
    nb::object type = get_attr(self, "SOUND_SIGNAL_TYPE");
    if (decoded.native) {  // the fused formatter's array: nobody else holds it
        // An invalid result falls through to the ordinary keyword construction below.
        nb::object adopted = adopt_into_audio_object(type, audio_array, decoded.timestamps, time_base,
                                                     decoded.sampling_rate, decoded.sample_format,
                                                     decoded.codec_name, decoded.layout);
        if (adopted.is_valid())
            return adopted;
    }
    nb::dict kwargs;
    kwargs["audio_array"] = audio_array;
    kwargs["timestamps"] = decoded.timestamps;
    kwargs["time_base"] = time_base;
    kwargs["sampling_rate"] = decoded.sampling_rate;
    kwargs["sample_format"] = decoded.sample_format;
    kwargs["codec_name"] = decoded.codec_name;
    kwargs["layout"] = decoded.layout;
    // Drops this function's own reference, so during the call the array is reached only through
    // kwargs.
    audio_array.reset();
    nb::object empty = checked(PyTuple_New(0));
    // SOUND_SIGNAL_TYPE is called with keywords only, so a replacement type must accept these
    // names.
    return checked(PyObject_Call(type.ptr(), empty.ptr(), kwargs.ptr()));
}

// ---------------------------------------------------------------------------
// Construction, reading, formatting and the lookups

nb::object init(const Args &a) {
    // Stores the configuration on the instance, where read_container reads it back with get_attr.
    nb::handle self = a[0], stream_index = a[1], sampling_rate = a[2], sample_format = a[3], layout = a[4],
               group_size = a[5];
    core::set_attr(self, "layout", layout);
    core::set_attr(self, "sample_format", sample_format);
    core::set_attr(self, "sampling_rate", sampling_rate);
    core::set_attr(self, "group_size", group_size);
    core::set_attr(self, "stream_index", stream_index);
    // Grouping is on whenever group_size is given, 0 included.
    core::set_attr(self, "group_frames", nb::bool_(!group_size.is_none()));
    // Any one target turns resampling on; for example, sampling_rate=16000 alone resamples, with
    // layout and format filled from the stream by read_container.
    bool resample = !layout.is_none() || !sampling_rate.is_none() || !sample_format.is_none();
    core::set_attr(self, "resample_frames", nb::bool_(resample));
    return nb::none();
}

// The staged reader: the same region rule as the fused path, writing each frame's bytes into a
// fresh BytesIO that is returned with the timestamps.
nb::object read_frames_stage(const Args &a) {
    BytesIOSink sink;
    nb::object timestamps = read_frames(a[0], a[1], a[2], sink);
    return nb::make_tuple(sink.buffer, timestamps);
}

nb::object format_audio_array(const Args &a) {
    nb::handle cls = a[0], buffer = a[1], layout = a[2], sample_format = a[3];
    // The channel count and the format info are looked up through cls, so a subclass override of
    // either is used.
    nb::object channels = get_attr(cls, "_get_layout_channels")(nb::arg("layout") = layout);
    nb::object info = get_attr(cls, "_get_format_info")(nb::arg("sample_format") = sample_format);
    // getbuffer exposes the BytesIO contents without a copy, and frombuffer shares that memory.
    nb::object view = get_attr(buffer, "getbuffer")();
    nb::object samples = nb::borrow(refs.np_frombuffer)(view, nb::arg("dtype") = get_attr(info, "dtype"));
    // Example: stereo bytes L0 R0 L1 R1 L2 R2 reshape to (3, 2), and .T gives (2, 3), channels by
    // samples. A byte count that is not a whole number of samples times channels raises from
    // NumPy.
    nb::object rows = get_attr(get_attr(samples, "reshape")(-1, channels), "T");
    // astype makes a float32 copy, so the division below does not touch the BytesIO memory.
    nb::object converted = get_attr(rows, "astype")(nb::borrow(refs.np_float32));
    // Dividing by norm_factor maps the format's full scale to 1.0.
    return checked(PyNumber_TrueDivide(converted.ptr(), get_attr(info, "norm_factor").ptr()));
}

nb::object get_format_info(const Args &a) {
    // The format table entry supplies the NumPy type number and norm factor; an unsupported name
    // raises ValueError there, as the docstring states.
    const SampleFormat &format = find_sample_format(a[0]);
    nb::object info_type = get_attr(refs.module, "SampleFormatInfo");
    // The dtype is built from the table's NumPy type number.
    nb::object dtype = checked(reinterpret_cast<PyObject *>(PyArray_TypeObjectFromType(format.type_num)));
    return info_type(nb::arg("dtype") = dtype, nb::arg("norm_factor") = nb::float_(format.norm_factor));
}

nb::object get_layout_channels(const Args &a) { return nb::int_(layout_channels(a[0])); }

constexpr const char *kClassDoc =
    "\n"
    "    _AudioProvider takes in a PyAV video/audio container and returns an\n"
    "    AudioObject containing audio signal in a NumPy array format.\n"
    "    ";

constexpr const char *kInitDoc =
    "Configures the decoding of one audio stream.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "stream_index : int\n"
    "    Index of the audio stream among the container's audio streams, typically 0.\n"
    "sampling_rate : Optional[int]\n"
    "    Target sampling rate in Hz; None keeps the source rate.\n"
    "sample_format : Optional[str]\n"
    "    Target sample format (such as \"s16\" or \"fltp\"); None keeps the source format.\n"
    "layout : Optional[str]\n"
    "    Target channel layout (\"mono\" or \"stereo\"); None keeps the source layout.\n"
    "group_size : Optional[int]\n"
    "    Minimum number of samples per frame after grouping; None keeps the decoder's frames.\n";

constexpr const char *kGetDataDoc =
    "Read an audio stream from a PyAV container and format it into\n"
    "an AudioObject.\n"
    "\n"
    "The container is closed when reading ends, also when it fails.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : InputContainer\n"
    "    An opened PyAV input container holding the audio stream.\n"
    "roi : Optional[Tuple[int, int]]\n"
    "    Region of interest (start, end) in milliseconds of stream time: the frames\n"
    "    starting from `start` to `end` + 1 ms are read. None or () reads the whole stream.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "AudioInterface\n"
    "    The self.SOUND_SIGNAL_TYPE object holding the decoded signal.\n";

constexpr const char *kIgnoreDoc =
    "Skips invalid frames, yielding the rest without crashing.\n"
    "\n"
    "An InvalidDataError raised by the iterator over `frames` is discarded and the\n"
    "same iterator is asked again; any other error propagates.";

constexpr const char *kWeightedDoc =
    "Calculate weighted PTS based on individual frame PTS and sample counts.\n"
    "\n"
    "Returns the mean of the (pts, samples) pairs' PTS weighted by their sample\n"
    "counts, truncated to an int, or None when the queue holds no samples.";

constexpr const char *kGroupDoc =
    "Read frames with using a FIFO forming frames with at least `group_size` samples.\n"
    "\n"
    "Each output frame holds whole input frames and carries the sample-weighted PTS\n"
    "of those that had one; the last frame may hold fewer samples.";

constexpr const char *kResampleDoc =
    "Constructs a Resampler and applies it to each frame in the generator,\n"
    "then flushes the samples the resampler still holds.";

constexpr const char *kReadDoc =
    "Reads decoded frames into a NumPy array buffer. Outputs the buffer\n"
    "and a list of (sample offset, PTS) pairs, one per frame read.\n"
    "\n"
    "A frame is read when its start time lies from `start` to `end` + 1 milliseconds;\n"
    "reading stops at the first frame past that. Samples are written interleaved by\n"
    "channel. The PTS are given in units of 1 / the frames' sample rate.";

constexpr const char *kFormatDoc =
    "Converts a raw audio buffer into a normalized float32 NumPy array\n"
    "of shape (channels, samples), integer formats scaled to full scale 1.0.";

constexpr const char *kFormatInfoDoc =
    "Retrieve SampleFormatInfo for the specified `sample_format`.\n"
    "\n"
    "Returns a SampleFormatInfo with the `dtype` of one sample and the `norm_factor`\n"
    "mapping the format's full scale to 1.0.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For an unsupported `sample_format`.";

constexpr const char *kLayoutDoc =
    "Get the number of channels for the selected `layout`.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For an unsupported `layout`.";

}  // namespace

// Builds the class, with each signature's gates and optional flags, then records the functions of
// the stages so that stages_are_own can tell overridden stages apart.
nb::object audio_provider_class(const core::Module &mod, nb::handle audio_object) {
    // One shared parameter spec for every stage that takes frames.
    const core::Param frames{"frames"};
    core::ClassBuilder cls(mod, "_AudioObjectProvider", {});
    cls.doc(kClassDoc)
        .attr("SOUND_SIGNAL_TYPE", audio_object)
        .method("__init__",
                {{{"self"},
                  {"stream_index", "int", Gate::Int},
                  {"sampling_rate", "Optional[int]", Gate::Int, true},
                  {"sample_format", "Optional[str]", Gate::Str, true},
                  {"layout", "Optional[str]", Gate::Str, true},
                  {"group_size", "Optional[int]", Gate::Int, true}},
                 "None",
                 true},
                init, kInitDoc)
        .method("_get_data",
                {{{"self"}, {"data", "InputContainer"}, {"roi", "Optional[Tuple[int, int]]", Gate::Tuple, true}},
                 "AudioInterface",
                 true},
                get_data, kGetDataDoc)
        .static_method("_ignore_invalid_frames", {{frames}, "Generator"}, ignore_invalid_frames, kIgnoreDoc)
        .static_method("_calculate_weighted_pts", {{{"pts_queue", "list", Gate::List}}, "Optional[int]"},
                       calculate_weighted_pts, kWeightedDoc)
        .class_method("_group_frames", {{{"cls"}, frames, {"group_size", "int", Gate::Int}}, "Generator"},
                      group_frames, kGroupDoc)
        .static_method("_resample_frames",
                       {{frames, {"layout", "str", Gate::Str}, {"sample_format", "str", Gate::Str}, {"sampling_rate"}},
                        "Generator"},
                       resample_frames, kResampleDoc)
        .static_method("_read_frames", {{frames, {"start", "int", Gate::Int}, {"end", "int", Gate::Int}}, "Tuple[BytesIO, List[Tuple[int, int]]]"},
                       read_frames_stage, kReadDoc)
        .class_method("_format_audio_array",
                      {{{"cls"}, {"buffer", "BytesIO"}, {"layout", "str", Gate::Str}, {"sample_format", "str", Gate::Str}},
                       "np.ndarray"},
                      format_audio_array, kFormatDoc)
        .static_method("_get_layout_channels", {{{"layout", "str", Gate::Str}}, "int"}, get_layout_channels, kLayoutDoc)
        .static_method("_get_format_info", {{{"sample_format", "str", Gate::Str}}, "SampleFormatInfo"},
                       get_format_info, kFormatInfoDoc);
    // Must follow the method definitions, since cls.function looks up what was just added, and use
    // the kStageNames order that stages_are_own indexes by.
    for (size_t i = 0; i < std::size(kStageNames); ++i)
        own_stages[i] = core::keep(cls.function(kStageNames[i]));
    return cls.build();
}

}  // namespace velmora::sound_signal
