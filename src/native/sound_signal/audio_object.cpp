// AudioObject: a validated, read-only decoded audio signal.
#include "core/numpy.hpp"
#include "sound_signal/sound_signal.hpp"

namespace velmora::sound_signal {

using core::Args;
using core::Gate;
using core::get_attr;

namespace {

// Calls `callable` with one argument. A null result is raised.
nb::object call1(nb::handle callable, nb::handle arg) {
    return checked(PyObject_CallOneArg(callable.ptr(), arg.ptr()));
}

// Accepts an ndarray or list, including their subclasses.
bool is_array_or_list(nb::handle obj) { return PyArray_Check(obj.ptr()) || PyList_Check(obj.ptr()); }

// np.array(value): always a new array.
nb::object new_array(nb::handle value) { return call1(refs.np_array, value); }

// The constructor's checks and stores once `audio_array` has become the new array
// that np.array() makes of it.
void initialize(nb::handle self, nb::handle samples, nb::handle timestamps, nb::handle time_base,
                nb::handle sampling_rate, nb::handle sample_format, nb::handle codec_name, nb::handle layout) {
    // np.array keeps the dtype of an ndarray input, so an array given as audio_array must already
    // be float32.
    nb::object samples_dtype = get_attr(samples, "dtype");
    if (!core::compare(samples_dtype, refs.np_float32, Py_EQ))
        core::raise(PyExc_ValueError, "`audio_array`'s dtype is expected to be a (np.float32), got (%S).",
                    samples_dtype.ptr());
    // This check comes after the dtype check, so a wrong audio dtype is reported before a wrong
    // timestamps type.
    if (!is_array_or_list(timestamps))
        core::raise(PyExc_TypeError, "`timestamps` is expected to be of type (np.ndarray or list), got (%s).",
                    core::short_name(timestamps).c_str());
    // Example: [[0, 0], [1024, 1024]] becomes an integer array and passes, while [[0.0, 0]]
    // becomes float and raises ValueError.
    nb::object stamps = new_array(timestamps);
    nb::object stamps_dtype = get_attr(stamps, "dtype");
    // np.issubdtype(dtype, np.integer) accepts every signed and unsigned integer width.
    PyObject *integral = PyObject_CallFunctionObjArgs(refs.np_issubdtype.ptr(), stamps_dtype.ptr(),
                                                      refs.np_integer.ptr(), nullptr);
    if (!integral)
        core::raise_current();
    // The NumPy bool result is converted here, and a negative return means the conversion failed.
    int is_integral = PyObject_IsTrue(integral);
    Py_DECREF(integral);
    if (is_integral < 0)
        core::raise_current();
    if (!is_integral)
        core::raise(PyExc_ValueError, "`timestamps`'s elements are expected to be integers, got (%S).",
                    stamps_dtype.ptr());
    // time_base is converted by core::time_base_fraction using the Fraction class held in refs.
    nb::object fraction = core::time_base_fraction(time_base, refs.fraction);
    // Nothing is stored until every check and conversion has passed, so a failed constructor sets
    // none of these attributes.
    core::set_attr(self, "_audio_array", samples);
    core::set_attr(self, "_timestamps", stamps);
    core::set_attr(self, "_time_base", fraction);
    core::set_attr(self, "_sampling_rate", sampling_rate);
    core::set_attr(self, "_sample_format", sample_format);
    core::set_attr(self, "_codec_name", codec_name);
    core::set_attr(self, "_layout", layout);
}

// The type of audio_array is checked before it is converted. np.array then makes a fresh array, so
// the object never shares the caller's buffer.
nb::object init(const Args &a) {
    nb::handle audio_array = a[1];
    if (!is_array_or_list(audio_array))
        core::raise(PyExc_TypeError, "`audio_array` is expected to be of type (np.ndarray or list), got (%s).",
                    core::short_name(audio_array).c_str());
    initialize(a[0], new_array(audio_array), a[2], a[3], a[4], a[5], a[6], a[7]);
    return nb::none();
}

// Set by audio_object_class. adopt_into_audio_object uses them to recognise the unchanged class.
nb::handle audio_object_type, audio_object_init;

// format(value) with no spec.
nb::object format_plain(nb::handle value) {
    return checked(PyObject_Format(value.ptr(), nullptr));
}

// Example: shape (2, 48000), rate 48000 and layout "stereo" give "AudioObject(audio_array: (2,
// 48000), sampling_rate: 48000Hz, layout: stereo)". The name is that of the instance's own class.
nb::object to_str(const Args &a) {
    nb::handle self = a[0];
    PyObject *type_name = PyType_GetName(Py_TYPE(self.ptr()));
    if (!type_name)
        core::raise_current();
    nb::object name = nb::steal(type_name);
    nb::object shape = format_plain(get_attr(get_attr(self, "_audio_array"), "shape"));
    nb::object rate = format_plain(get_attr(self, "_sampling_rate"));
    nb::object layout = format_plain(get_attr(self, "_layout"));
    return checked(PyUnicode_FromFormat("%U(audio_array: %U, sampling_rate: %UHz, layout: %U)", name.ptr(),
                                        shape.ptr(), rate.ptr(), layout.ptr()));
}


// Returns the stored array's .copy(), so changes a caller makes to the result do not reach the
// object.
nb::object copy_of(nb::handle self, const char *attr) { return get_attr(get_attr(self, attr), "copy")(); }

// Returns copy.deepcopy of the stored attribute.
nb::object deepcopy_of(nb::handle self, const char *attr) { return call1(refs.deepcopy, get_attr(self, attr)); }

constexpr const char *kClassDoc =
    "Object for handling of audio array extracted from an audio/video file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "audio_array : Union[np.ndarray, List[List[float]]]\n"
    "    Audio data as an array of shape (num_channels, num_samples).\n"
    "timestamps : Union[np.ndarray, List[Tuple[int, int]]]\n"
    "    One pair per frame or block of samples: the index on the sample axis of\n"
    "    `audio_array` at which the block begins and the presentation timestamp (PTS)\n"
    "    of that block; as an array, shape (num_blocks, 2).\n"
    "time_base : Union[Fraction, Tuple[int, int]]\n"
    "    Duration in seconds of one PTS unit: PTS * time_base = seconds.\n"
    "sampling_rate : int\n"
    "    Samples per second per channel, in Hz.\n"
    "sample_format : str\n"
    "    Name of the sample format of the source or resampled stream, such as \"s16\" or \"fltp\".\n"
    "codec_name : str\n"
    "    Name of the audio codec of the source stream, such as \"aac\" or \"mp3\".\n"
    "layout : str\n"
    "    Channel layout name, such as \"mono\", \"stereo\" or \"5.1\".\n";

constexpr const char *kTimestampsDoc =
    "Returns an array of timestamps formatted as pairs containing an\n"
    "index on the sample axis of the audio array and the presentation timestamp\n"
    "(PTS) of the block of samples starting there, of shape (num_blocks, 2).\n"
    "PTS * AudioObject.time_base gives the time in seconds.";

}  // namespace

// Builds AudioObject on AudioInterface and DataObject, with every property returning a copy of its
// stored value.
nb::object audio_object_class(const core::Module &mod) {
    using core::Param;
    core::ClassBuilder cls(mod, "AudioObject", {mod.get("AudioInterface"), mod.get("DataObject")});
    cls.doc(kClassDoc)
        .method("__init__",
                {{{"self"},
                  {"audio_array", "Union[np.ndarray, List[List[float]]]"},
                  {"timestamps", "Union[np.ndarray, List[Tuple[int, int]]]"},
                  {"time_base", "Union[Fraction, Tuple[int, int]]"},
                  {"sampling_rate", "int", Gate::Int},
                  {"sample_format", "str", Gate::Str},
                  {"codec_name", "str", Gate::Str},
                  {"layout", "str", Gate::Str}},
                 "None"},
                init)
        .property("audio_array", "np.ndarray", "Returns the audio data as a NumPy array.",
                  [](const Args &a) { return copy_of(a[0], "_audio_array"); })
        .property("timestamps", "np.ndarray", kTimestampsDoc,
                  [](const Args &a) { return copy_of(a[0], "_timestamps"); })
        .property("time_base", "Fraction", "Returns the Fraction time base in seconds for the audio data.",
                  [](const Args &a) { return deepcopy_of(a[0], "_time_base"); })
        .property("sampling_rate", "int", "Returns the sampling rate of the audio in Hz.",
                  [](const Args &a) { return deepcopy_of(a[0], "_sampling_rate"); })
        .property("sample_format", "str", "Returns the sample format of the audio data.",
                  [](const Args &a) { return deepcopy_of(a[0], "_sample_format"); })
        .property("codec_name", "str", "Returns the name of the source stream codec.",
                  [](const Args &a) { return deepcopy_of(a[0], "_codec_name"); })
        .property("layout", "str", "Returns the channel layout of the audio data.",
                  [](const Args &a) { return deepcopy_of(a[0], "_layout"); })
        .method("__str__", {{{"self"}}, "str"}, to_str)
        .repr_from_str();
    // The __init__ function is taken from the builder before build, then held together with the
    // type for adopt_into_audio_object.
    audio_object_init = core::keep(cls.function("__init__"));
    nb::object type = cls.build();
    audio_object_type = core::keep(type);
    return type;
}

// Builds an AudioObject that adopts `samples` without the np.array copy. It returns an invalid
// object when the fast path does not apply, so the caller must fall back to the ordinary
// constructor.
nb::object adopt_into_audio_object(nb::handle type, nb::object &samples, nb::handle timestamps, nb::handle time_base,
                                   nb::handle sampling_rate, nb::handle sample_format, nb::handle codec_name,
                                   nb::handle layout) {
    auto *cls = reinterpret_cast<PyTypeObject *>(type.ptr());
    // The call is plain only for AudioObject itself, with the standard metaclass __call__ and
    // object's __new__, and with the __init__ found through the MRO still being this class's own.
    bool plain_construction = type.is(audio_object_type) && Py_TYPE(type.ptr())->tp_call == PyType_Type.tp_call &&
                              cls->tp_new == PyBaseObject_Type.tp_new &&
                              _PyType_Lookup(cls, core::intern("__init__").ptr()) == audio_object_init.ptr();
    // Any argument that is not exactly int or str sends the caller to the ordinary path.
    bool gates_pass = PyLong_CheckExact(sampling_rate.ptr()) && PyUnicode_CheckExact(sample_format.ptr()) &&
                      PyUnicode_CheckExact(codec_name.ptr()) && PyUnicode_CheckExact(layout.ptr());
    if (!plain_construction || !gates_pass || !PyArray_CheckExact(samples.ptr()))
        return nb::object();
    nb::object empty = nb::steal(PyTuple_New(0));
    if (!empty.is_valid())
        core::raise_current();
    // This is object's __new__, as checked above.
    PyObject *instance = cls->tp_new(cls, empty.ptr(), nullptr);
    if (!instance)
        core::raise_current();
    nb::object self = nb::steal(instance);
    // The same checks and stores as __init__ are run. timestamps are still copied by np.array, but
    // samples are stored as given.
    initialize(self, samples, timestamps, time_base, sampling_rate, sample_format, codec_name, layout);
    // Clears the caller's reference, so the caller no longer holds the array the object now
    // stores. If initialize raises, this step is skipped and the caller keeps its reference.
    samples.reset();
    return self;
}

}  // namespace velmora::sound_signal
