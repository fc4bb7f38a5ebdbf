// PoseObject: construction and validation, the read-only properties with the
// dense rebuild of the sparse arrays, and the text forms.
#include "body_keypoints/body_keypoints.hpp"
#include "core/numpy.hpp"

namespace velmora::body_keypoints {

using core::Args;
using core::Gate;
using core::get_attr;

namespace {

// PyArray_Check and PyList_Check also accept subclasses. A tuple or any other type raises
// TypeError naming that type.
void require_array_or_list(nb::handle value, const char *name) {
    if (!PyArray_Check(value.ptr()) && !PyList_Check(value.ptr()))
        core::raise(PyExc_TypeError, "`%s` needs to be a NumPy array or a list, got (%U).", name,
                    short_type_name(value).ptr());
}

// [[BodyContour(**dict(c)) for c in element] for element in body_contours]
nb::object contour_records(nb::handle body_contours) {
    // body_contour_type is set during module init, after BodyContour is built. Each construction
    // needs it.
    nb::handle record_type = refs().body_contour_type;
    // Contours are built with no positional arguments, and every field comes in as a keyword from
    // the dict.
    nb::object empty = nb::steal(PyTuple_New(0));
    if (!empty.is_valid())
        core::raise_current();
    nb::list steps;
    nb::object elements = nb::steal(PyObject_GetIter(body_contours.ptr()));
    if (!elements.is_valid())
        core::raise_current();
    while (PyObject *element_ptr = PyIter_Next(elements.ptr())) {
        nb::object element = nb::steal(element_ptr);
        nb::list records;
        nb::object entries = nb::steal(PyObject_GetIter(element_ptr));
        if (!entries.is_valid())
            core::raise_current();
        while (PyObject *entry_ptr = PyIter_Next(entries.ptr())) {
            nb::object entry = nb::steal(entry_ptr);
            // An exact dict is copied. Anything else goes through dict(entry), which takes
            // mappings and iterables of pairs, and so also a BodyContour through its __iter__.
            PyObject *fields = PyDict_CheckExact(entry_ptr) ? PyDict_Copy(entry_ptr)
                                                            : PyObject_CallOneArg((PyObject *)&PyDict_Type, entry_ptr);
            if (!fields)
                core::raise_current();
            nb::object owned_fields = nb::steal(fields);
            PyObject *record = PyObject_Call(record_type.ptr(), empty.ptr(), fields);
            if (!record)
                core::raise_current();
            records.append(nb::steal(record));
        }
        // PyIter_Next returns null both at the end and on error, so the error indicator tells the
        // two apart.
        if (PyErr_Occurred())
            core::raise_current();
        steps.append(records);
    }
    if (PyErr_Occurred())
        core::raise_current();
    return steps;
}

nb::object shape_of(nb::handle arr) { return get_attr(arr, "shape"); }

// core::compare runs Python's != here, so a Python int and a NumPy integer with the same value
// count as equal.
bool differ(nb::handle a, nb::handle b) { return core::compare(a, b, Py_NE); }

// A result of -1 is a failure only when an exception is set, so a genuine -1 passes through.
Py_ssize_t as_size(nb::handle value) {
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred())
        core::raise_current();
    return n;
}

// The number of true flags: the array's own sum, or the count of a boolean array.
nb::object count_valid(nb::handle valid_times) {
    // The fast count covers one-dimensional boolean arrays. Anything else uses valid_times.sum(),
    // so an int array [1, 0, 2] counts as 3.
    Py_ssize_t count = count_true_flags(valid_times, 0, PY_SSIZE_T_MAX);
    if (count < 0)
        return valid_times.attr("sum")();
    return nb::int_(count);
}

// The arguments come after self: a[1] bbox_array, a[2] pose_array, a[3] timestamps and a[4]
// valid_times, then the mapping, the two feature lists, the contours and the source width and
// height.
nb::object init(const Args &a) {
    nb::handle self = a[0];
    nb::handle pose_mapping = a[5], bbox_features = a[6], pose_features = a[7], body_contours = a[8];
    // All four type checks run before anything is copied, so a wrong type raises TypeError before
    // any ValueError.
    require_array_or_list(a[1], "bbox_array");
    require_array_or_list(a[2], "pose_array");
    require_array_or_list(a[3], "timestamps");
    require_array_or_list(a[4], "valid_times");
    // The stored arrays are copies, so later changes to the caller's arrays or lists do not reach
    // this object.
    nb::object bbox_array = array_copy(a[1]);
    nb::object pose_array = array_copy(a[2]);
    nb::object timestamps = array_copy(a[3]);
    nb::object valid_times = array_copy(a[4]);
    // Contours are converted before the shape checks, so a bad contour entry raises before any
    // shape error.
    nb::object contours = body_contours.is_none() ? nb::none() : contour_records(body_contours);

    auto *pose = reinterpret_cast<PyArrayObject *>(pose_array.ptr());
    // The pose array must be three-dimensional before its three extents are read.
    if (PyArray_NDIM(pose) != 3)
        core::raise(PyExc_ValueError, "The pose array has to be of shape (T, K, C), got (%S)", shape_of(pose_array).ptr());
    // steps is len(timestamps), the full T that includes the invalid steps. pose_steps is the
    // number of stored rows.
    Py_ssize_t steps = length(timestamps);
    Py_ssize_t pose_steps = PyArray_DIM(pose, 0), keypoints = PyArray_DIM(pose, 1), channels = PyArray_DIM(pose, 2);
    // With valid_times [True, False, True] there are 2 valid steps, so pose_array must have
    // exactly 2 rows.
    nb::object valid_steps = count_valid(valid_times);
    nb::object pose_steps_obj = nb::int_(pose_steps);
    if (differ(pose_steps_obj, valid_steps))
        core::raise(PyExc_ValueError,
                    "First (time) dimension of the `pose_array` has to equal the number of True `valid_times` "
                    "entries (%zd != %S).",
                    pose_steps, valid_steps.ptr());
    Py_ssize_t bbox_columns = length(bbox_features);
    auto *bbox = reinterpret_cast<PyArrayObject *>(bbox_array.ptr());
    // The bounding box array must be (T_valid, len(bbox_features)). With 2 valid steps and 4 bbox
    // features, only shape (2, 4) passes.
    if (PyArray_NDIM(bbox) != 2 || PyArray_DIM(bbox, 0) != pose_steps || PyArray_DIM(bbox, 1) != bbox_columns)
        core::raise(PyExc_ValueError, "The bounding box array has to be of shape (%zd, %zd), got %S.", pose_steps,
                    bbox_columns, shape_of(bbox_array).ptr());
    nb::object timestamps_shape = shape_of(timestamps), valid_shape = shape_of(valid_times);
    // The shapes are compared as tuples, so timestamps and valid_times must match in every
    // dimension.
    if (differ(timestamps_shape, valid_shape))
        core::raise(PyExc_ValueError, "`timestamps` and `valid_times` arrays need to share shape, got %S and %S.",
                    timestamps_shape.ptr(), valid_shape.ptr());
    PyArray_Descr *timestamps_dtype = PyArray_DESCR(reinterpret_cast<PyArrayObject *>(timestamps.ptr()));
    // The test is on the dtype's scalar type: int64 or uint32 timestamps pass, while float
    // timestamps raise ValueError.
    int integer = PyObject_IsSubclass(reinterpret_cast<PyObject *>(timestamps_dtype->typeobj), refs().np_integer.ptr());
    if (integer < 0)
        core::raise_current();
    if (!integer)
        core::raise(PyExc_ValueError, "`timestamps`'s elements are expected to be integers, got (%S).",
                    reinterpret_cast<PyObject *>(timestamps_dtype));
    // Only the number of entries is checked against K. The index values in the mapping are not
    // checked.
    Py_ssize_t mapped = length(pose_mapping);
    if (mapped != keypoints)
        core::raise(PyExc_ValueError,
                    "Number of key-points in `pose_mapping` and `pose_array' do not match (%zd != %zd).", mapped,
                    keypoints);
    Py_ssize_t features = length(pose_features);
    if (features != channels)
        core::raise(PyExc_ValueError,
                    "Channel dimension of the `pose_array` has to match number of `pose_features` (%zd), got (%zd).",
                    features, channels);
    // One contour list is needed per valid step, so the stored lists line up with the true flags.
    if (!contours.is_none() && length(contours) != pose_steps)
        core::raise(PyExc_ValueError, "Lengths of `body_contours` and `pose_array' do not match (%zd != %zd).",
                    length(contours), pose_steps);

    // No attribute is written until every check has passed. _T is the full number of steps and _K
    // the number of key-points.
    core::set_attr(self, "_T", nb::int_(steps));
    core::set_attr(self, "_K", nb::int_(keypoints));
    core::set_attr(self, "_bbox_array", bbox_array);
    core::set_attr(self, "_pose_array", pose_array);
    core::set_attr(self, "_timestamps", timestamps);
    core::set_attr(self, "_valid_times", valid_times);
    core::set_attr(self, "_pose_mapping", pose_mapping);
    core::set_attr(self, "_bbox_features", bbox_features);
    core::set_attr(self, "_pose_features", pose_features);
    core::set_attr(self, "_body_contours", contours);
    core::set_attr(self, "_source_width", a[9]);
    core::set_attr(self, "_source_height", a[10]);
    return nb::none();
}

Py_ssize_t stored_size(nb::handle self, const char *attr) { return as_size(get_attr(self, attr)); }

// The dense (T, len(bbox_features)) array is rebuilt on every access, with NaN rows at the invalid
// steps.
nb::object bbox_array(const Args &a) {
    nb::handle self = a[0];
    std::vector<Py_ssize_t> shape{stored_size(self, "_T"), length(get_attr(self, "bbox_features"))};
    return dense_from_sparse(get_attr(self, "_bbox_array"), get_attr(self, "_valid_times"), shape);
}

// dense is a new exact ndarray, so the PoseArray made from it is a view of that buffer with no
// further copy. Its mapping comes from the pose_mapping property, which returns a deep copy.
nb::object pose_array(const Args &a) {
    nb::handle self = a[0];
    std::vector<Py_ssize_t> shape{stored_size(self, "_T"), stored_size(self, "_K"),
                                  length(get_attr(self, "pose_features"))};
    nb::object dense = dense_from_sparse(get_attr(self, "_pose_array"), get_attr(self, "_valid_times"), shape);
    return refs().pose_array_type(nb::arg("input_array") = dense,
                                  nb::arg("pose_mapping") = get_attr(self, "pose_mapping"));
}

// One entry per time step: the stored list of a valid step, a new empty list otherwise.
nb::object body_contours(const Args &a) {
    // When no contours were given, None is returned as it is.
    nb::handle self = a[0];
    nb::object stored = get_attr(self, "_body_contours");
    if (stored.is_none())
        return stored;
    nb::object stored_steps = nb::steal(PyObject_GetIter(stored.ptr()));
    if (!stored_steps.is_valid())
        core::raise_current();
    // Each true flag takes the next stored list. init made the number of stored lists equal the
    // number of true flags. If they still differ, this raises StopIteration.
    auto next_stored = [&]() {
        PyObject *next = PyIter_Next(stored_steps.ptr());
        if (!next) {
            if (!PyErr_Occurred())
                PyErr_SetNone(PyExc_StopIteration);
            core::raise_current();
        }
        return nb::steal(next);
    };
    nb::list dense;
    nb::object flags = get_attr(self, "_valid_times");
    nb::object flag_iter = nb::steal(PyObject_GetIter(flags.ptr()));
    if (!flag_iter.is_valid())
        core::raise_current();
    while (PyObject *flag = PyIter_Next(flag_iter.ptr())) {
        nb::object owned = nb::steal(flag);
        // With flags [True, False, True] and stored [[a], [b]], the result is [[a], [], [b]]. Each
        // invalid step gets a new empty list.
        dense.append(truthy(flag) ? next_stored() : nb::list());
    }
    if (PyErr_Occurred())
        core::raise_current();
    return dense;
}

// The shape is read from the pose_array property, so the dense array is built here too. The
// unpacking messages match what Python raises for T, K, C = shape when the pose array does not
// have three dimensions.
nb::object to_str(const Args &a) {
    nb::handle self = a[0];
    nb::object shape = nb::steal(PySequence_Tuple(shape_of(get_attr(self, "pose_array")).ptr()));
    if (!shape.is_valid())
        core::raise_current();
    Py_ssize_t extents = PyTuple_GET_SIZE(shape.ptr());
    if (extents > 3)
        core::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (extents < 3)
        core::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", extents);
    // The text starts with the runtime type name, so a subclass prints its own name, as in
    // "PoseObject(T: 100, K: 17, C: 3)".
    PyObject *r = PyUnicode_FromFormat("%U(T: %S, K: %S, C: %S)", short_type_name(self).ptr(),
                                       PyTuple_GET_ITEM(shape.ptr(), 0), PyTuple_GET_ITEM(shape.ptr(), 1),
                                       PyTuple_GET_ITEM(shape.ptr(), 2));
    if (!r)
        core::raise_current();
    return nb::steal(r);
}


constexpr const char *kClassDoc =
    "A class representing pose data with keypoint and bounding box access.\n"
    "\n"
    "Implements `PoseInterface` for spatial data such as the coordinates of body\n"
    "joints over time. The timestamps usually are those of the video frames the pose\n"
    "was extracted from. `valid_times` allows sparse saving: the pose and bounding box\n"
    "arrays hold rows for the valid timestamps only, and the arrays for invalid\n"
    "timestamps are created lazily, filled with NaN, when accessed.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "bbox_array : Union[np.ndarray, list]\n"
    "    Bounding boxes of the valid time steps, shape (T_valid, len(bbox_features)).\n"
    "pose_array : Union[np.ndarray, list]\n"
    "    Key-points of the valid time steps, shape (T_valid, K, len(pose_features)).\n"
    "timestamps : Union[np.ndarray, list]\n"
    "    Integer timestamps in milliseconds, shape (T,).\n"
    "valid_times : Union[np.ndarray, list]\n"
    "    One boolean per timestamp, True where a pose is present, shape (T,).\n"
    "pose_mapping : Dict[str, int]\n"
    "    Mapping of key-point names to indices on the K axis.\n"
    "bbox_features : List[str]\n"
    "    Names of the bounding box columns.\n"
    "pose_features : List[str]\n"
    "    Names of the features of each key-point, such as x, y and confidence.\n"
    "body_contours : Optional[List[List[dict]]]\n"
    "    Contours of the body segmentation mask, one list per valid time step, or None.\n"
    "source_width : int\n"
    "    Width of the source video/image the pose was estimated on.\n"
    "source_height : int\n"
    "    Height of the source video/image the pose was estimated on.\n";

constexpr const char *kBboxArrayDoc =
    "Array of bounding box features.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "np.ndarray\n"
    "    Array of shape (T, len(BBOX_FEATURES)), NaN at invalid time steps.\n";

constexpr const char *kPoseArrayDoc =
    "Array of pose keypoints.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "PoseArray\n"
    "    Array of shape (T, K, len(POSE_FEATURES)), NaN at invalid time steps.\n";

constexpr const char *kTimestampsDoc =
    "Array of timestamps.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "np.ndarray\n"
    "    Array of shape (T,), one integer millisecond timestamp per time point.\n";

constexpr const char *kValidTimesDoc =
    "Array indicating valid time points.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "np.ndarray\n"
    "    Array of shape (T,), one boolean per timestamp.\n";

constexpr const char *kBodyContoursDoc =
    "List of lists of contour point arrays. Each array represents points\n"
    "on the contour of the detected body segmentation mask, None if not available.\n";

constexpr const char *kCheckDoc =
    "Checks the validity of a pose provider output.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "body_keypoints : PoseInterface\n"
    "    The output of a pose provider.\n"
    "required_keypoints : List[str]\n"
    "    Names of the key-points the caller needs.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    If the object is not of type `PoseObject` or its subclass.\n"
    "KeyError\n"
    "    If some of the required key-points are missing.\n";

constexpr const char *kSliceDoc =
    "Allows easy slicing of the PoseObject with a temporal region of\n"
    "interest (ROI): `obj[start:stop]` keeps the time steps with timestamps from\n"
    "start to stop in milliseconds, both inclusive. A start or stop that is absent\n"
    "or 0 leaves that end open.\n";

constexpr const char *kToDictDoc =
    "Method for converting a PoseObject into a JSON-friendly dictionary.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    Dictionary representing the PoseObject, with NumPy arrays converted to lists.\n";

}  // namespace

// Three property factories are used. getter returns the stored object itself, copied returns an
// array copy, and deep_copied returns a deep copy, so callers cannot change the stored arrays,
// mapping or feature lists through those properties.
nb::object pose_object_class(const core::Module &mod) {
    using core::Param;
    const Param self{"self"};
    // attr points at a string literal, which outlives every closure that captures it.
    auto getter = [](const char *attr) { return [attr](const Args &a) { return get_attr(a[0], attr); }; };
    auto copied = [](const char *attr) { return [attr](const Args &a) { return copy_of_array(get_attr(a[0], attr)); }; };
    auto deep_copied = [](const char *attr) { return [attr](const Args &a) { return deep_copy(get_attr(a[0], attr)); }; };
    // PoseInterface and DataObject have to be bound on mod before this call. module.cpp binds them
    // first.
    core::ClassBuilder cls(mod, "PoseObject", {mod.get("PoseInterface"), mod.get("DataObject")});
    cls.doc(kClassDoc)
        .method("__init__",
                {{self,
                  {"bbox_array", "Union[np.ndarray, list]"},
                  {"pose_array", "Union[np.ndarray, list]"},
                  {"timestamps", "Union[np.ndarray, list]"},
                  {"valid_times", "Union[np.ndarray, list]"},
                  {"pose_mapping", "Dict[str, int]", Gate::Dict},
                  {"bbox_features", "List[str]", Gate::List},
                  {"pose_features", "List[str]", Gate::List},
                  {"body_contours", "Optional[List[List[dict]]]", Gate::List, true},
                  {"source_width", "int", Gate::Int},
                  {"source_height", "int", Gate::Int}},
                 "None"},
                init)
        .property("bbox_array", "np.ndarray", kBboxArrayDoc, bbox_array)
        .property("pose_array", "PoseArray", kPoseArrayDoc, pose_array)
        .property("timestamps", "np.ndarray", kTimestampsDoc, copied("_timestamps"))
        .property("valid_times", "np.ndarray", kValidTimesDoc, copied("_valid_times"))
        .property("pose_mapping", "Dict[str, int]", "Mapping of keypoint names to indices.",
                  deep_copied("_pose_mapping"))
        .property("bbox_features", "List[str]",
                  "List containing the names of the features in the bounding box array.",
                  deep_copied("_bbox_features"))
        .property("pose_features", "List[str]", "List containing the names of the features in the pose array.",
                  deep_copied("_pose_features"))
        .property("body_contours", "Optional[List[List[BodyContour]]]", kBodyContoursDoc, body_contours)
        .property("source_width", "int",
                  "Width of the source video/image based on which the pose has been estimated",
                  getter("_source_width"))
        .property("source_height", "int",
                  "Height of the source video/image based on which the pose has been estimated",
                  getter("_source_height"))
        .method("__str__", {{self}, "str"}, to_str)
        .repr_from_str()
        .method("__getitem__", {{self, {"roi", "slice", Gate::Slice}}, "Self"}, pose_slice, kSliceDoc)
        .method("__eq__", {{self, {"other", "object"}}, "bool"}, pose_equals)
        .method("to_dict", {{self}, "dict"}, pose_to_dict, kToDictDoc)
        .class_method("check_body_keypoints",
                      {{{"cls"}, {"body_keypoints", "PoseInterface"}, {"required_keypoints", "List[str]", Gate::List}},
                       "None"},
                      check_body_keypoints, kCheckDoc);
    return cls.build();
}

}  // namespace velmora::body_keypoints
