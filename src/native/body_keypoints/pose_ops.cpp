// PoseObject's time slicing, equality and dictionary form, all on the sparse storage.
#include "body_keypoints/body_keypoints.hpp"
#include "core/numpy.hpp"

#include <utility>

namespace velmora::body_keypoints {

using core::Args;
using core::get_attr;

namespace {

// The stored timestamps when they are a one-dimensional native int64 array.
PyArrayObject *int64_timestamps(nb::handle timestamps) {
    // Anything that is not an ndarray, a list say, gives null here, which sends search() to its
    // bisect fallback.
    if (!PyArray_Check(timestamps.ptr()))
        return nullptr;
    auto *arr = reinterpret_cast<PyArrayObject *>(timestamps.ptr());
    // The search loop reads elements through a plain npy_int64 pointer, so only one-dimensional
    // int64 data in native byte order and aligned memory qualifies; any other dtype or layout
    // takes the fallback.
    bool plain = PyArray_NDIM(arr) == 1 && PyArray_TYPE(arr) == NPY_INT64 && PyArray_ISNOTSWAPPED(arr) &&
                 PyArray_ISALIGNED(arr);
    return plain ? arr : nullptr;
}

// The value of an int that fits in int64.
bool int64_value(nb::handle bound, npy_int64 &value) {
    // Only an exact int passes: a bool or an int subclass takes the Python fallback instead.
    if (!PyLong_CheckExact(bound.ptr()))
        return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(bound.ptr(), &overflow);
    // An int outside the int64 range clears the OverflowError and reports failure, so the caller
    // shifts and bisects with Python ints, which cannot overflow.
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    value = v;
    return true;
}

// bisect_right(a=timestamps, x=bound - 1) for the start of a range,
// bisect_left(a=timestamps, x=bound + 1) for its stop. A NumPy integer bound
// (an open end takes the first or last timestamp) is shifted as a Python int,
// so that an unsigned timestamp 0 or the largest int64 does not wrap around.
Py_ssize_t search(nb::handle timestamps, nb::handle bound_arg, bool start) {
    // A strong reference lets bound be replaced by the converted int below without releasing the
    // caller's object.
    nb::object bound = nb::borrow(bound_arg);
    int numpy_integer = PyObject_IsInstance(bound.ptr(), refs().np_integer.ptr());
    if (numpy_integer < 0)
        core::raise_current();
    // After this conversion the bound is an exact int, so a NumPy integer can also take the fast
    // path through int64_value.
    if (numpy_integer) {
        PyObject *as_int = PyNumber_Long(bound.ptr());
        if (!as_int)
            core::raise_current();
        bound = nb::steal(as_int);
    }
    npy_int64 v = 0;
    PyArrayObject *arr = int64_timestamps(timestamps);
    // Example with timestamps [10, 20, 30] and bound 20: for a start the loop finds the first t
    // with 20 <= t, index 1; for a stop the first t with 20 < t, index 2. The range [1, 2) keeps
    // the step at 20, so both ends are inclusive.
    if (arr && int64_value(bound, v)) {
        // Between integers, bound - 1 < t is bound <= t, and t < bound + 1 is t <= bound.
        const char *data = PyArray_BYTES(arr);
        npy_intp stride = PyArray_STRIDE(arr, 0);
        // Unsigned indices keep (lo + hi) / 2 well inside range for any array length.
        size_t lo = 0, hi = static_cast<size_t>(PyArray_DIM(arr, 0));
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            // Stepping by the stride rather than the element size reads strided views correctly.
            npy_int64 t = *reinterpret_cast<const npy_int64 *>(data + mid * stride);
            if (start ? v <= t : v < t)
                hi = mid;
            else
                lo = mid + 1;
        }
        return static_cast<Py_ssize_t>(lo);
    }
    // The fallback covers any sequence and any bound: the bound is shifted by one as a Python
    // number and the bisect functions from refs() are called on the timestamps with keyword
    // arguments.
    nb::object one = nb::int_(1);
    PyObject *shifted = start ? PyNumber_Subtract(bound.ptr(), one.ptr()) : PyNumber_Add(bound.ptr(), one.ptr());
    if (!shifted)
        core::raise_current();
    nb::object x_obj = nb::steal(shifted);
    nb::handle bisect = start ? refs().bisect_right : refs().bisect_left;
    nb::object index = bisect(nb::arg("a") = timestamps, nb::arg("x") = x_obj);
    // An index that does not fit Py_ssize_t raises here.
    Py_ssize_t r = PyLong_AsSsize_t(index.ptr());
    if (r == -1 && PyErr_Occurred())
        core::raise_current();
    return r;
}

// sum(valid_times[:stop]): the number of valid steps before stop.
nb::object valid_before(nb::handle valid_times, Py_ssize_t stop) {
    // Slicing clamps stop to the sequence length, so a stop past the end counts every flag.
    PyObject *head = PySequence_GetSlice(valid_times.ptr(), 0, stop);
    if (!head)
        core::raise_current();
    return refs().builtin_sum(nb::steal(head));
}

// The rows of the sparse arrays that belong to the time steps [start, stop).
std::pair<nb::object, nb::object> sparse_range(nb::handle valid_times, Py_ssize_t start, Py_ssize_t stop) {
    // A negative count sends both bounds to the Python sum over the flags.
    Py_ssize_t before = count_true_flags(valid_times, 0, start);
    if (before < 0)
        return {valid_before(valid_times, start), valid_before(valid_times, stop)};
    // When stop precedes start, stop is counted from 0 instead. Example: flags [T, F, T, T], start
    // 3, stop 1: before is 2, through_stop is 1, and the sparse slice [2, 1) is empty, as the
    // dense one is.
    Py_ssize_t through_stop = stop >= start ? before + count_true_flags(valid_times, start, stop)
                                            : count_true_flags(valid_times, 0, stop);
    return {nb::int_(before), nb::int_(through_stop)};
}

nb::object slice_of(nb::handle seq, nb::handle start, nb::handle stop) {
    // A null step is passed; a failed PySlice_New raises.
    nb::object range = nb::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!range.is_valid())
        core::raise_current();
    return core::checked(PyObject_GetItem(seq.ptr(), range.ptr()));
}

// Any falsy bound, None or 0, is replaced by the timestamp at default_index: the first one for a
// start, the last one for a stop.
nb::object slice_end(nb::handle roi, const char *end, nb::handle timestamps, Py_ssize_t default_index) {
    nb::object bound = get_attr(roi, end);
    return truthy(bound) ? bound : item(timestamps, default_index);
}

// A subclass of ndarray (the PoseArray of a pose_array property) viewed as a
// plain array, so that reductions over it give NumPy scalars.
nb::object plain_array(nb::handle arr) {
    // Non-arrays and exact ndarrays are returned unchanged.
    if (!PyArray_Check(arr.ptr()) || PyArray_CheckExact(arr.ptr()))
        return nb::borrow(arr);
    // A null dtype keeps the element type and only changes the Python type to ndarray.
    return core::checked(PyArray_View(reinterpret_cast<PyArrayObject *>(arr.ptr()), nullptr, &PyArray_Type));
}

// np.all(np.nan_to_num(a) == np.nan_to_num(b)) as a NumPy bool.
nb::object compare_equal(nb::handle a, nb::handle b) {
    // nan_to_num turns NaN into 0.0 before the comparison, so a NaN matches another NaN and also a
    // 0.
    nb::object left = refs().np_nan_to_num(plain_array(a)), right = refs().np_nan_to_num(plain_array(b));
    PyObject *equal = PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ);
    if (!equal)
        core::raise_current();
    return refs().np_all(nb::steal(equal));
}

void require_same(nb::handle self, nb::handle other, const char *attr, const char *message) {
    if (core::compare(get_attr(self, attr), get_attr(other, attr), Py_NE))
        core::raise(PyExc_ValueError, "%s", message);
}

}  // namespace

nb::object pose_slice(const Args &a) {
    nb::handle self = a[0], roi = a[1];
    // Only a None step is accepted.
    if (!get_attr(roi, "step").is_none())
        core::raise(PyExc_ValueError, "PoseObject does not support slicing with a step.");
    nb::object timestamps = get_attr(self, "_timestamps");
    nb::object start = slice_end(roi, "start", timestamps, 0);
    nb::object stop = slice_end(roi, "stop", timestamps, -1);
    Py_ssize_t start_idx = search(timestamps, start, true);
    Py_ssize_t end_idx = search(timestamps, stop, false);
    nb::object valid_times = get_attr(self, "_valid_times");
    // Sparse rows exist only for valid steps, so row bounds count the valid flags. Example: flags
    // [T, F, T, T] and steps [1, 3) give sparse rows [1, 2).
    auto [start_sparse, end_sparse] = sparse_range(valid_times, start_idx, end_idx);
    nb::object dense_start = nb::int_(start_idx), dense_end = nb::int_(end_idx);
    nb::object contours = get_attr(self, "_body_contours");
    // Contours are sliced with the sparse bounds, like the bbox and pose arrays; None stays None.
    if (!contours.is_none())
        contours = slice_of(contours, start_sparse, end_sparse);
    // Building through __class__ makes a subclass slice into its own type.
    nb::object cls = get_attr(self, "__class__");
    // Timestamps and flags are sliced by step index and the sparse arrays by row index; mappings,
    // features and source sizes pass through unchanged.
    return cls(nb::arg("bbox_array") = slice_of(get_attr(self, "_bbox_array"), start_sparse, end_sparse),
               nb::arg("pose_array") = slice_of(get_attr(self, "_pose_array"), start_sparse, end_sparse),
               nb::arg("timestamps") = slice_of(timestamps, dense_start, dense_end),
               nb::arg("valid_times") = slice_of(valid_times, dense_start, dense_end),
               nb::arg("pose_mapping") = get_attr(self, "_pose_mapping"),
               nb::arg("bbox_features") = get_attr(self, "_bbox_features"),
               nb::arg("pose_features") = get_attr(self, "_pose_features"),
               nb::arg("body_contours") = contours,
               nb::arg("source_width") = get_attr(self, "_source_width"),
               nb::arg("source_height") = get_attr(self, "_source_height"));
}

nb::object pose_equals(const Args &a) {
    nb::handle self = a[0], other = a[1];
    // A negative result means isinstance itself failed, and its error is raised.
    int is_pose = PyObject_IsInstance(other.ptr(), refs().pose_interface.ptr());
    if (is_pose < 0)
        core::raise_current();
    if (!is_pose)
        core::raise(PyExc_TypeError, "Cannot equate PoseObject with an object of type (%U).", short_type_name(other).ptr());
    // Mismatched features, mapping or pose_array shape raise ValueError rather than giving a false
    // result.
    require_same(self, other, "bbox_features", "The `bbox_features` of the two PoseObjects don't match.");
    require_same(self, other, "pose_features", "The `pose_features` of the two PoseObjects don't match.");
    require_same(self, other, "pose_mapping", "The `pose_mapping`s of the two PoseObjects don't match.");
    if (core::compare(get_attr(get_attr(self, "pose_array"), "shape"), get_attr(get_attr(other, "pose_array"), "shape"),
                      Py_NE))
        core::raise(PyExc_ValueError, "Shapes of `pose_array`s of the two PoseObjects don't match.");
    // Each comparison is multiplied into result, so a single false one makes the product false;
    // all three comparisons always run.
    nb::object result = nb::borrow(Py_True);
    // These are the public attributes, so a PoseArray subclass from pose_array is turned into a
    // plain ndarray by plain_array before comparing.
    for (const char *attr : {"bbox_array", "pose_array", "timestamps"}) {
        nb::object equal = compare_equal(get_attr(self, attr), get_attr(other, attr));
        PyObject *product = PyNumber_InPlaceMultiply(result.ptr(), equal.ptr());
        if (!product)
            core::raise_current();
        result = nb::steal(product);
    }
    return result;
}

nb::object pose_to_dict(const Args &a) {
    nb::handle self = a[0];
    // Contours become one list per step, holding the to_dict() form of each record.
    nb::object contours = get_attr(self, "_body_contours");
    if (!contours.is_none()) {
        nb::list steps;
        for (nb::handle records : contours) {
            nb::list dicts;
            for (nb::handle record : records)
                dicts.append(record.attr("to_dict")());
            steps.append(dicts);
        }
        contours = steps;
    }
    nb::dict d;
    auto put = [&](const char *key, nb::handle value) { d[core::intern(key)] = value; };
    // tolist() turns an empty sparse array into [], which restore_empty_arrays reshapes when the
    // dictionary is loaded again.
    put("bbox_array", get_attr(self, "_bbox_array").attr("tolist")());
    put("pose_array", get_attr(self, "_pose_array").attr("tolist")());
    put("timestamps", get_attr(self, "_timestamps").attr("tolist")());
    put("valid_times", get_attr(self, "_valid_times").attr("tolist")());
    put("pose_mapping", get_attr(self, "pose_mapping"));
    put("bbox_features", get_attr(self, "bbox_features"));
    put("pose_features", get_attr(self, "pose_features"));
    put("body_contours", contours);
    put("source_width", get_attr(self, "source_width"));
    put("source_height", get_attr(self, "source_height"));
    return d;
}

}  // namespace velmora::body_keypoints
