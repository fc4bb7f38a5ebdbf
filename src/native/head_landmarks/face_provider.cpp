// _FaceObjectProvider: a FaceObject from its dictionary form, optionally cut
// to a temporal region of interest.
#include "core/nested_list.hpp"
#include "core/numpy.hpp"
#include "head_landmarks/head_landmarks.hpp"

#include <algorithm>

namespace velmora::head_landmarks {

using core::Args;
using core::Gate;
using core::get_attr;
using core::intern;

namespace {

constexpr const char *kClassDoc =
    "_FaceObjectProvider expects a dictionary input representing a FaceObject\n"
    "JSON and constructs a FaceObject instance.";

constexpr const char *kGetDataDoc =
    "Constructs a self.HEAD_LANDMARKS_TYPE object based on the input `data`.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : dict\n"
    "    The dictionary form of a FaceObject, as its `to_dict` method produces it.\n"
    "    It is not modified.\n"
    "roi : Optional[Tuple[int, int]]\n"
    "    Region of interest (start_time, end_time) in milliseconds. If provided,\n"
    "    the arrays with a time dimension are limited to the time steps with\n"
    "    start_time <= timestamp <= end_time; None preserves the full time\n"
    "    dimension.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "FaceInterface\n"
    "    The constructed object.\n";

// The keys of the time-dimension values, in the order they are cut.
constexpr const char *kStepKeys[] = {"face_array", "timestamps", "blendshapes_array", "rotation_array"};

// Index after the last element that compares <= x in the sorted `stamps`. It calls Python's
// bisect.bisect_right, which is looked up once and held by core::keep. A -1 result with an
// exception set is a failure and is raised.
Py_ssize_t bisect_right(nb::handle stamps, nb::handle x) {
    static nb::handle bisect = core::keep(nb::module_::import_("bisect").attr("bisect_right"));
    nb::object index = bisect(nb::arg("a") = stamps, nb::arg("x") = x);
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i == -1 && PyErr_Occurred())
        core::raise_current();
    return i;
}

// len(obj) through the object protocol. A negative result is an error, and it is raised.
Py_ssize_t length_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        core::raise_current();
    return n;
}

// value[start:end] through the sequence protocol, so lists and arrays are both cut. A null result
// raises through core::checked.
nb::object slice_of(nb::handle value, Py_ssize_t start, Py_ssize_t end) {
    return core::checked(PySequence_GetSlice(value.ptr(), start, end));
}

// Cuts the time-dimension values of kwargs (the caller's dictionary copied) to
// the steps with start_time <= timestamp <= end_time.
void cut_to_region(nb::handle kwargs, nb::handle roi) {
    // Example with integer timestamps [0, 33, 66, 100] and roi (30, 70): start =
    // bisect_right(stamps, 29) = 1 and end = bisect_right(stamps, 70) = 3, so every key is cut to
    // [1:3], which holds 33 and 66. Subtracting 1 from start_time makes a stamp equal to
    // start_time part of the region.
    auto [start_time, end_time] = core::unpack_pair(roi);
    // The timestamps key must be present. The search runs on this reference to the uncut value, so
    // replacing kwargs["timestamps"] in the loop below does not affect it.
    nb::object stamps = nb::borrow(PyDict_GetItemWithError(kwargs.ptr(), intern("timestamps").ptr()));
    if (!stamps.is_valid())
        core::raise_current();
    PyObject *before_start = PyNumber_Subtract(start_time.ptr(), nb::int_(1).ptr());
    if (!before_start)
        core::raise_current();
    // Both bounds are kept inside [0, len(stamps)]. The same start and end are used for every key,
    // so all cut values keep the same number of time steps.
    Py_ssize_t start = std::max<Py_ssize_t>(0, bisect_right(stamps, nb::steal(before_start)));
    Py_ssize_t end = std::min(length_of(stamps), bisect_right(stamps, end_time));
    // An empty cut of a list would lose the extents and element type of the
    // input; the converted whole keeps them, so the result is a valid T = 0 object.
    bool empty = end <= start;
    // Each value is replaced in the dictionary copy and never changed in place. The caller's
    // `data` and the values it refers to are left as they were.
    for (const char *key : kStepKeys) {
        nb::handle name = intern(key);
        nb::handle value = PyDict_GetItemWithError(kwargs.ptr(), name.ptr());
        if (!value.is_valid())
            core::raise_current();
        // Keys whose value is None, such as absent blendshapes or rotation, stay None and are not
        // cut.
        if (value.is_none())
            continue;
        nb::object source = empty && PyList_Check(value.ptr()) ? core::array_from_nested(value) : nb::borrow(value);
        if (PyDict_SetItem(kwargs.ptr(), name.ptr(), slice_of(source, start, end).ptr()) != 0)
            core::raise_current();
    }
}

// Checks that `data` has the interface's keys, then makes a shallow copy of it. If `roi` is given,
// the copy is cut to the region. The result is HEAD_LANDMARKS_TYPE(**copy), with the type read
// from self so that an instance or subclass can set a different one.
nb::object get_data(nb::handle interface, const Args &a) {
    nb::handle self = a[0], data = a[1], roi = a[2];
    core::require_interface_keys(interface, data);
    nb::object kwargs = nb::steal(PyDict_Copy(data.ptr()));
    if (!kwargs.is_valid())
        core::raise_current();
    if (!roi.is_none())
        cut_to_region(kwargs, roi);
    // The type is looked up on each call and never captured, so a later change to the attribute
    // takes effect.
    nb::object type = get_attr(self, "HEAD_LANDMARKS_TYPE");
    nb::object no_args = nb::steal(PyTuple_New(0));
    if (!no_args.is_valid())
        core::raise_current();
    return core::checked(PyObject_Call(type.ptr(), no_args.ptr(), kwargs.ptr()));
}

}  // namespace

// Builds _FaceObjectProvider with no bases. FaceInterface is fetched once and held by core::keep,
// because the _get_data lambda captures it and it also serves as the return annotation.
nb::object face_provider_class(const core::Module &mod, nb::handle face_type) {
    nb::handle interface = core::keep(mod.get("FaceInterface"));
    core::ClassBuilder cls(mod, "_FaceObjectProvider", {});
    // HEAD_LANDMARKS_TYPE is the face_type passed in. _get_data gates `data` as a dict and `roi`
    // as a tuple, with `roi` optional.
    cls.doc(kClassDoc)
        .attr("HEAD_LANDMARKS_TYPE", face_type)
        .method("_get_data",
                {{{"self"}, {"data", "dict", Gate::Dict}, {"roi", "Optional[Tuple[int, int]]", Gate::Tuple, true}},
                 "FaceInterface",
                 true},
                [interface](const Args &a) { return get_data(interface, a); }, kGetDataDoc)
        .return_annotation("_get_data", interface);
    return cls.build();
}

}  // namespace velmora::head_landmarks
