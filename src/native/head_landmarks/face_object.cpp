// FaceObject: face landmarks per time step, with optional blendshape scores
// and head-rotation angles at the same steps.
#include "core/nested_list.hpp"
#include "core/numpy.hpp"
#include "head_landmarks/head_landmarks.hpp"

namespace velmora::head_landmarks {

using core::Args;
using core::Gate;
using core::get_attr;
using core::set_attr;

namespace {

// The cast is unchecked. Callers pass only arrays from core::array_from_nested, or values that
// have already passed PyArray_CheckExact.
PyArrayObject *as_array(nb::handle arr) { return reinterpret_cast<PyArrayObject *>(arr.ptr()); }

std::string shape_text(nb::handle arr) { return core::str_of(get_attr(arr, "shape")); }

// The value is measured with len(); an object without a length, None included, raises the
// interpreter's TypeError.
Py_ssize_t length_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        core::raise_current();
    return n;
}

// Array arguments are an np.ndarray or a list (subclasses count).
void require_array_or_list(nb::handle value, const char *name) {
    // Subclasses of ndarray and list pass; a tuple or any other sequence is refused.
    if (!PyArray_Check(value.ptr()) && !PyList_Check(value.ptr()))
        core::raise(PyExc_TypeError, "`%s` needs to be a NumPy array or a list, got (%s).", name,
                    core::short_name(value).c_str());
}

bool has_integer_elements(nb::handle arr) {
    // The C macro answers for NumPy's built-in integer types. Otherwise np.issubdtype(dtype,
    // np.integer) decides, so a bool or float dtype fails both tests.
    if (PyArray_ISINTEGER(as_array(arr)))
        return true;
    // The NumPy functions are looked up on the first call only and kept for the process.
    static nb::handle issubdtype = core::keep(nb::module_::import_("numpy").attr("issubdtype"));
    static nb::handle integer = core::keep(nb::module_::import_("numpy").attr("integer"));
    nb::object answer = issubdtype(get_attr(arr, "dtype"), integer);
    int r = PyObject_IsTrue(answer.ptr());
    if (r < 0)
        core::raise_current();
    return r != 0;
}

// The texts of one optional per-step array (blendshapes or rotation).
struct StepArrayTexts {
    // The three texts fill the error messages raised by step_array.
    const char *array_name;
    const char *features_name;
    const char *shape;
};

// The shape strings appear only in error messages and are not checked against the actual column
// count.
constexpr StepArrayTexts kBlendshapes{"blendshapes_array", "blendshapes_features", "(T,B)"};
constexpr StepArrayTexts kRotation{"rotation_array", "rotation_features", "(T,3)"};

// The converted optional array (or None), checked against T and its feature names.
nb::object step_array(nb::handle value, nb::handle features, npy_intp steps, const StepArrayTexts &texts) {
    // None is returned without looking at features, so feature names given without their array are
    // accepted.
    if (value.is_none())
        return nb::none();
    require_array_or_list(value, texts.array_name);
    // The checks run in order: two dimensions, rows equal to T, feature names present, then
    // columns equal to the number of names. For example, blendshapes of shape (10, 52) with T 10
    // need 52 names.
    nb::object arr = core::array_from_nested(value);
    if (PyArray_NDIM(as_array(arr)) != 2)
        core::raise(PyExc_ValueError, "`%s` has to be of shape %s, got (%s).", texts.array_name, texts.shape,
                    shape_text(arr).c_str());
    npy_intp rows = PyArray_DIM(as_array(arr), 0), columns = PyArray_DIM(as_array(arr), 1);
    if (rows != steps)
        core::raise(PyExc_ValueError,
                    "The time dimension of the `%s` does not match the time dimension of the `face_array` (%zd != %zd).",
                    texts.array_name, static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(steps));
    if (features.is_none())
        core::raise(PyExc_ValueError, "If `%s` is provided, `%s` must be set.", texts.array_name, texts.features_name);
    if (columns != length_of(features))
        core::raise(PyExc_ValueError, "The number of `%s` features does not match the length of `%s`.",
                    texts.array_name, texts.features_name);
    return arr;
}

// The array arguments have no gate and are checked here; the three feature-name lists are gated as
// lists by the signature.
nb::object init(const Args &a) {
    nb::handle self = a[0], face_value = a[1], timestamps_value = a[2];
    nb::handle blendshapes_features = a[5], face_features = a[6], rotation_features = a[7];
    require_array_or_list(face_value, "face_array");
    require_array_or_list(timestamps_value, "timestamps");
    nb::object face = core::array_from_nested(face_value);
    nb::object timestamps = core::array_from_nested(timestamps_value);

    // K is not checked against anything; only T and C are tied to other arguments.
    if (PyArray_NDIM(as_array(face)) != 3)
        core::raise(PyExc_ValueError, "`face_array` has to be of shape (T, K, C), got (%s).", shape_text(face).c_str());
    npy_intp steps = PyArray_DIM(as_array(face), 0), channels = PyArray_DIM(as_array(face), 2);
    Py_ssize_t feature_count = length_of(face_features);
    // C must equal len(face_features). For example, a (T, 478, 3) array needs three names such as
    // x, y and z.
    if (channels != feature_count)
        core::raise(PyExc_ValueError,
                    "Channel dimension of the `face_array` has to match the number of `face_features` (%zd), got (%zd).",
                    feature_count, static_cast<Py_ssize_t>(channels));
    // timestamps must be 1-D with exactly T entries, one per step of face_array.
    if (PyArray_NDIM(as_array(timestamps)) != 1 || PyArray_DIM(as_array(timestamps), 0) != steps)
        core::raise(PyExc_ValueError, "The timestamps array has to be of shape (T,) ,got %s.",
                    shape_text(timestamps).c_str());
    // Whole-valued floats are refused too: [0.0, 33.0] converts to a float dtype and fails.
    if (!has_integer_elements(timestamps))
        core::raise(PyExc_ValueError, "`timestamps`'s elements are expected to be integers, got (%s).",
                    core::str_of(get_attr(timestamps, "dtype")).c_str());
    // The optional arrays are checked after all the required ones, and nothing is stored until
    // every check has passed.
    nb::object blendshapes = step_array(a[3], blendshapes_features, steps, kBlendshapes);
    nb::object rotation = step_array(a[4], rotation_features, steps, kRotation);

    // The converted arrays are stored, while the feature lists are stored as passed, without a
    // copy.
    set_attr(self, "_face_array", face);
    set_attr(self, "_timestamps", timestamps);
    set_attr(self, "_blendshapes_array", blendshapes);
    set_attr(self, "_rotation_array", rotation);
    set_attr(self, "_face_features", face_features);
    set_attr(self, "_blendshapes_features", blendshapes_features);
    set_attr(self, "_rotation_features", rotation_features);
    return nb::none();
}

// The stored array's own copy(), or None.
nb::object array_copy(nb::handle self, const char *attr) {
    // A stored None is returned as is. An exact ndarray is copied through the C API; a subclass
    // uses its own copy(), which can keep its type.
    nb::object stored = get_attr(self, attr);
    if (stored.is_none())
        return stored;
    if (!PyArray_CheckExact(stored.ptr()))
        return get_attr(stored, "copy")();
    // NPY_CORDER makes the copy C-contiguous whatever the layout of the stored array.
    return core::checked(PyArray_NewCopy(as_array(stored), NPY_CORDER));
}

bool is_list_of_exact_str(nb::handle obj) {
    // Only an exact list qualifies, and each of its items must be an exact str; subclasses take
    // the deepcopy path.
    if (!PyList_CheckExact(obj.ptr()))
        return false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(obj.ptr()); i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(obj.ptr(), i)))
            return false;
    return true;
}

// copy.deepcopy of the stored list; a list of exact strings deep-copies to a new list of the same strings.
nb::object list_deep_copy(nb::handle self, const char *attr) {
    nb::object stored = get_attr(self, attr);
    if (is_list_of_exact_str(stored)) {
        // Strings are immutable, so a full slice equals deepcopy here. The new list keeps callers'
        // edits away from the stored one.
        return core::checked(PyList_GetSlice(stored.ptr(), 0, PY_SSIZE_T_MAX));
    }
    static nb::handle deepcopy = core::keep(nb::module_::import_("copy").attr("deepcopy"));
    // Other values, None included, go through copy.deepcopy, which returns None unchanged.
    return deepcopy(stored);
}

// tolist() gives nested Python lists of Python scalars, which JSON encoders accept.
nb::object as_list(nb::handle array) { return get_attr(array, "tolist")(); }

// Each optional array is read twice through its property: once to test for None, once to convert.
nb::object optional_as_list(nb::handle self, const char *name) {
    return get_attr(self, name).is_none() ? nb::none() : as_list(get_attr(self, name));
}

nb::object to_dict(const Args &a) {
    nb::handle self = a[0];
    // The arrays are read through the public properties, so each conversion works on a fresh copy
    // rather than on the stored array.
    nb::object blendshapes = optional_as_list(self, "blendshapes_array");
    nb::object rotation = optional_as_list(self, "rotation_array");
    nb::dict d;
    // The keys match the parameters of __init__, so the dict can be passed back as keyword
    // arguments.
    d[core::intern("face_array")] = as_list(get_attr(self, "face_array"));
    d[core::intern("timestamps")] = as_list(get_attr(self, "timestamps"));
    d[core::intern("blendshapes_array")] = blendshapes;
    d[core::intern("rotation_array")] = rotation;
    // The feature lists also come from the properties, so the dict holds new lists and not the
    // stored ones.
    for (const char *key : {"face_features", "blendshapes_features", "rotation_features"})
        d[core::intern(key)] = get_attr(self, key);
    return d;
}

constexpr const char *kClassDoc =
    "Object for handling of face features estimated primarily by MediaPipe's\n"
    "FaceLandmarker model.\n"
    "\n"
    "Shape letters: T is the number of time steps, K the number of keypoints,\n"
    "C the number of features per keypoint (e.g. x, y, z), B the number of\n"
    "blendshapes and R the number of rotation features.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "face_array : Union[np.ndarray, list]\n"
    "    Array of shape (T, K, C) containing face keypoints.\n"
    "timestamps : Union[np.ndarray, list]\n"
    "    Array of shape (T,) containing integer timestamps [milliseconds].\n"
    "blendshapes_array : Optional[Union[np.ndarray, list]]\n"
    "    Array of shape (T, B) containing blendshapes' scores, or None if not\n"
    "    available.\n"
    "rotation_array : Optional[Union[np.ndarray, list]]\n"
    "    Array of shape (T, R) containing rotation angles, typically (T, 3) for\n"
    "    pitch, yaw and roll, or None if not available.\n"
    "blendshapes_features : Optional[List[str]]\n"
    "    Names of the B blendshapes, e.g. \"NEUTRAL\", \"BROW_DOWN_LEFT\"; required\n"
    "    when `blendshapes_array` is given.\n"
    "face_features : Optional[List[str]]\n"
    "    Names of the C features per keypoint, e.g. \"x\", \"y\", \"z\".\n"
    "rotation_features : Optional[List[str]]\n"
    "    Names of the R rotation features, e.g. \"pitch\", \"yaw\", \"roll\";\n"
    "    required when `rotation_array` is given.\n";

constexpr const char *kToDictDoc =
    "Method for converting a FaceObject into a JSON-friendly dictionary.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    A dictionary representing the FaceObject, with NumPy arrays converted\n"
    "    to lists; its keys are the constructor's parameter names.\n";

core::Impl array_getter(const char *attr) {
    // The lambda keeps only the pointer, so attr must be a string literal or other static text.
    return [attr](const Args &a) { return array_copy(a[0], attr); };
}

core::Impl list_getter(const char *attr) {
    return [attr](const Args &a) { return list_deep_copy(a[0], attr); };
}

}  // namespace

nb::object face_object_class(const core::Module &mod) {
    using core::Param;
    const char *array_or_list = "Union[np.ndarray, list]";
    const char *optional_array = "Optional[Union[np.ndarray, list]]";
    const char *names = "Optional[List[str]]";
    // FaceInterface is listed before DataObject, so in Python's method resolution its members take
    // precedence.
    core::ClassBuilder cls(mod, "FaceObject", {mod.get("FaceInterface"), mod.get("DataObject")});
    cls.doc(kClassDoc)
        .method("__init__",
                {{{"self"},
                  {"face_array", array_or_list},
                  {"timestamps", array_or_list},
                  {"blendshapes_array", optional_array},
                  {"rotation_array", optional_array},
                  {"blendshapes_features", names, Gate::List, true},
                  {"face_features", names, Gate::List, true},
                  {"rotation_features", names, Gate::List, true}},
                 "None"},
                init)
        .property("face_array", "np.ndarray", "Array of shape (T, K, C) containing face keypoints.",
                  array_getter("_face_array"))
        .property("timestamps", "np.ndarray", "Array of shape (T,) containing timestamps [milliseconds].",
                  array_getter("_timestamps"))
        .property("blendshapes_array", "Optional[np.ndarray]",
                  "Array of shape (T, B) containing blendshapes' scores, or None if not\n        available.",
                  array_getter("_blendshapes_array"))
        .property("rotation_array", "Optional[np.ndarray]",
                  "Array of shape (T, 3) containing rotation angles, or None if not\n        available.",
                  array_getter("_rotation_array"))
        .property("face_features", "List[str]", "List containing the names of the features in the face array.",
                  list_getter("_face_features"))
        .property("blendshapes_features", "Optional[List[str]]",
                  "List containing the names of the features in the blendshapes array.",
                  list_getter("_blendshapes_features"))
        .property("rotation_features", "Optional[List[str]]",
                  "List containing the names of the features in the rotation array.",
                  list_getter("_rotation_features"))
        .method("to_dict", {{{"self"}}, "dict"}, to_dict, kToDictDoc);
    return cls.build();
}

}  // namespace velmora::head_landmarks
