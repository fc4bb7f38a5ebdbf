// _PoseObjectProvider and the keypoint check of a provider's output.
#include "body_keypoints/body_keypoints.hpp"
#include "core/numpy.hpp"

namespace velmora::body_keypoints {

using core::Args;
using core::Gate;
using core::get_attr;
using core::intern;

namespace {

// A null value, meaning a missing key, is not an empty list.
bool is_empty_list(PyObject *value) { return value && PyList_CheckExact(value) && PyList_GET_SIZE(value) == 0; }

nb::object empty_array(std::initializer_list<npy_intp> shape, int typenum) {
    std::vector<npy_intp> dims(shape);
    // The leading dimension is 0, so the array holds no elements and only carries its shape and
    // type.
    return core::checked(PyArray_ZEROS(static_cast<int>(dims.size()), dims.data(), typenum, 0));
}

// The sparse arrays of a recording without a valid step are written out as
// empty lists, which np.array makes one-dimensional. Give them (and empty
// timestamps and flags) the shapes and element types the constructor expects
// again, so that such a dictionary rebuilds its object.
void restore_empty_arrays(nb::handle kwargs) {
    PyObject *d = kwargs.ptr();
    // The lookups return borrowed references. A missing key gives null without an error, so that
    // key's step is skipped. Lookup errors are checked afterwards.
    auto entry = [d](const char *key) { return PyDict_GetItemWithError(d, intern(key).ptr()); };
    auto set = [d](const char *key, const nb::object &value) {
        if (PyDict_SetItem(d, intern(key).ptr(), value.ptr()) != 0)
            core::raise_current();
    };
    PyObject *mapping = entry("pose_mapping"), *pose_features = entry("pose_features");
    PyObject *bbox_features = entry("bbox_features");
    // Raises any error left by the three metadata lookups.
    if (PyErr_Occurred())
        core::raise_current();
    // Example: a mapping of 17 keys and 3 pose features gives shape (0, 17, 3). This applies only
    // when the mapping is an exact dict and the features an exact list.
    if (is_empty_list(entry("pose_array")) && mapping && PyDict_CheckExact(mapping) && pose_features &&
        PyList_CheckExact(pose_features))
        set("pose_array", empty_array({0, PyDict_GET_SIZE(mapping), PyList_GET_SIZE(pose_features)}, NPY_DOUBLE));
    // The bbox array becomes shape (0, len(bbox_features)) of doubles.
    if (is_empty_list(entry("bbox_array")) && bbox_features && PyList_CheckExact(bbox_features))
        set("bbox_array", empty_array({0, PyList_GET_SIZE(bbox_features)}, NPY_DOUBLE));
    if (is_empty_list(entry("timestamps")))
        set("timestamps", empty_array({0}, NPY_INT64));
    if (is_empty_list(entry("valid_times")))
        set("valid_times", empty_array({0}, NPY_BOOL));
    // Catches errors from the lookups made inside the conditions above.
    if (PyErr_Occurred())
        core::raise_current();
}

nb::object get_data(const Args &a) {
    nb::handle self = a[0], data = a[1], roi = a[2];
    // Raises ValueError before any work when an abstract member of the interface is not a key of
    // data.
    core::require_interface_keys(refs().pose_interface, data);
    // restore_empty_arrays writes into a copy, so the caller's dictionary is left unchanged.
    nb::object kwargs = nb::steal(PyDict_Copy(data.ptr()));
    if (!kwargs.is_valid())
        core::raise_current();
    restore_empty_arrays(kwargs);
    // Looked up on self, so a provider subclass that overrides BODY_KEYPOINTS_TYPE builds that
    // type.
    nb::object type = get_attr(self, "BODY_KEYPOINTS_TYPE");
    nb::object empty = nb::steal(PyTuple_New(0));
    if (!empty.is_valid())
        core::raise_current();
    // The dictionary keys become the constructor's keyword arguments, with no positional
    // arguments.
    PyObject *built = PyObject_Call(type.ptr(), empty.ptr(), kwargs.ptr());
    if (!built)
        core::raise_current();
    nb::object result = nb::steal(built);
    if (roi.is_none())
        return result;
    // The roi tuple is unpacked into slice(), so (100, 500) gives slice(100, 500), and the built
    // object is indexed with it.
    PyObject *range = PyObject_Call(reinterpret_cast<PyObject *>(&PySlice_Type), roi.ptr(), nullptr);
    if (!range)
        core::raise_current();
    // Owning the slice keeps it alive through the GetItem call and releases it afterwards.
    nb::object owned_range = nb::steal(range);
    return core::checked(PyObject_GetItem(result.ptr(), range));
}

constexpr const char *kClassDoc =
    "_PoseObjectProvider expects a dictionary input representing a PoseObject\n"
    "JSON and constructs a PoseObject instance.\n";

constexpr const char *kGetDataDoc =
    "Constructs a self.BODY_KEYPOINTS_TYPE object based on the input `data`.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : dict\n"
    "    A PoseObject in dictionary form, likely created with the PoseObject.to_dict()\n"
    "    method.\n"
    "roi : Optional[Tuple[int, int]]\n"
    "    Temporal region of interest (start, end) in milliseconds, both inclusive: the\n"
    "    bounding box and pose arrays are limited to it. None preserves the full time\n"
    "    dimension.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "PoseInterface\n"
    "    The constructed object.\n";

}  // namespace

nb::object check_body_keypoints(const Args &a) {
    nb::handle cls = a[0], body_keypoints = a[1], required = a[2];
    // The check uses issubclass on __class__, so any subclass of cls is accepted.
    int subclass = PyObject_IsSubclass(get_attr(body_keypoints, "__class__").ptr(), cls.ptr());
    if (subclass < 0)
        core::raise_current();
    if (!subclass)
        core::raise(PyExc_TypeError, "Provided pose input is expected to be of type (%S), got (%U)", cls.ptr(),
                    short_type_name(body_keypoints).ptr());
    // Both sides become sets of keypoint names; any required name absent from pose_mapping is
    // reported in a KeyError.
    nb::object available = nb::steal(PySet_New(get_attr(body_keypoints, "pose_mapping").attr("keys")().ptr()));
    nb::object wanted = nb::steal(PySet_New(required.ptr()));
    if (!available.is_valid() || !wanted.is_valid())
        core::raise_current();
    nb::object missing = wanted.attr("difference")(available);
    if (truthy(missing))
        core::raise(PyExc_KeyError, "Some required keypoints are missing from the provided pose input: (%S).",
                    missing.ptr());
    return nb::none();
}

nb::object pose_provider_class(const core::Module &mod, nb::handle pose_type) {
    core::ClassBuilder cls(mod, "_PoseObjectProvider", {});
    cls.doc(kClassDoc)
        .attr("BODY_KEYPOINTS_TYPE", pose_type)
        .method("_get_data",
                {{{"self"}, {"data", "dict", Gate::Dict}, {"roi", "Optional[Tuple[int, int]]", Gate::Tuple, true}},
                 "PoseInterface",
                 true},
                get_data, kGetDataDoc);
    return cls.build();
}

}  // namespace velmora::body_keypoints
