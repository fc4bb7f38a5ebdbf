// BodyContour: one contour of the body's segmentation mask at one time step.
#include "body_keypoints/body_keypoints.hpp"
#include "core/nested_list.hpp"
#include "core/numpy.hpp"

namespace velmora::body_keypoints {

using core::Args;

namespace {

// np.asarray(points, dtype=np.uint16) of a nested list of ints that all fit:
// read natively, then narrowed. A null object for any other input.
nb::object uint16_from_int_list(nb::handle points) {
    // Only exact lists take this path. Tuples, arrays and subclasses go to np.asarray in the
    // caller.
    if (!PyList_CheckExact(points.ptr()))
        return nb::object();
    // The raw int64 read below needs an exact, C-contiguous int64 result. A list holding floats,
    // or of uneven depth, fails these checks and falls back.
    nb::object read = core::array_from_nested(points);
    auto *arr = reinterpret_cast<PyArrayObject *>(read.ptr());
    if (!PyArray_CheckExact(read.ptr()) || PyArray_TYPE(arr) != NPY_INT64 || !PyArray_IS_C_CONTIGUOUS(arr))
        return nb::object();
    const npy_int64 *values = static_cast<const npy_int64 *>(PyArray_DATA(arr));
    // A value outside 0..65535 falls back to np.asarray, so that case gets NumPy's own handling.
    for (npy_intp i = 0, n = PyArray_SIZE(arr); i < n; ++i)
        if (values[i] < 0 || values[i] > NPY_MAX_UINT16)
            return nb::object();
    // Every value was checked to lie within uint16, so narrowing keeps each value.
    return core::checked(PyArray_CastToType(arr, PyArray_DescrFromType(NPY_UINT16), 0));
}

// Runs after the dataclass init and replaces points with a uint16 array. The fast conversion is
// tried first, with np.asarray(points, dtype=np.uint16) as the fallback.
nb::object post_init(const Args &a) {
    nb::handle self = a[0];
    nb::object points = core::get_attr(self, "points");
    nb::object converted = uint16_from_int_list(points);
    if (!converted.is_valid())
        converted = refs().np_asarray(points, nb::arg("dtype") = refs().np_uint16);
    core::set_attr(self, "points", converted);
    return nb::none();
}

// tolist turns the uint16 array into nested Python ints. threshold is stored as it is.
nb::object to_dict(const Args &a) {
    nb::handle self = a[0];
    nb::dict d;
    d[core::intern("points")] = core::get_attr(self, "points").attr("tolist")();
    d[core::intern("threshold")] = core::get_attr(self, "threshold");
    return d;
}

// Yields the (key, value) pairs of to_dict(), so dict(contour) equals contour.to_dict().
// PoseObject's contour conversion relies on this when given BodyContour objects.
nb::object iterate(const Args &a) {
    nb::object items = core::get_attr(a[0], "to_dict")().attr("items")();
    return core::checked(PyObject_GetIter(items.ptr()));
}

constexpr const char *kClassDoc =
    "A contour of the detected body's segmentation mask at one time step.\n"
    "\n"
    "`points` holds the pixel coordinates along the contour as an unsigned 16-bit\n"
    "integer array; `threshold` is the value that comes with the contour.\n";

}  // namespace

// The class derives from BodyContourInterface, which has to be bound on mod before this is called.
nb::object body_contour_class(const core::Module &mod) {
    core::ClassBuilder cls(mod, "BodyContour", {mod.get("BodyContourInterface")});
    cls.doc(kClassDoc)
        .method("__post_init__", {{{"self"}}, "None"}, post_init)
        .method("to_dict", {{{"self"}}, "dict"}, to_dict,
                "Method for converting a BodyContour into a JSON-friendly dictionary.")
        .method("__iter__", {{{"self"}}}, iterate, "Iter method implemented to support calling dict() on the object.");
    return cls.build_dataclass();
}

}  // namespace velmora::body_keypoints
