// Array conversion, the dense rebuild of sparse rows and small Python helpers.
#include "body_keypoints/body_keypoints.hpp"
#include "core/nested_list.hpp"
#include "core/numpy.hpp"

#include <algorithm>
#include <limits>

namespace velmora::body_keypoints {

// A function-local static, built on first use, so the whole process shares one Refs.
Refs &refs() {
    static Refs r;
    return r;
}

// Must run before any helper that reads refs(). It also reads PoseInterface from the module, so
// that name has to be bound on mod first. The two class handles in Refs are filled in later, by
// module init.
void init_refs(const core::Module &mod) {
    using core::keep;
    Refs &r = refs();
    nb::object np = nb::module_::import_("numpy");
    r.np_array = keep(np.attr("array"));
    r.np_asarray = keep(np.attr("asarray"));
    r.np_full = keep(np.attr("full"));
    r.np_all = keep(np.attr("all"));
    r.np_nan_to_num = keep(np.attr("nan_to_num"));
    r.np_nan = keep(np.attr("nan"));
    r.np_integer = keep(np.attr("integer"));
    r.np_uint16 = keep(np.attr("uint16"));
    r.ndarray = keep(np.attr("ndarray"));
    r.deepcopy = keep(nb::module_::import_("copy").attr("deepcopy"));
    nb::object bisect = nb::module_::import_("bisect");
    r.bisect_left = keep(bisect.attr("bisect_left"));
    r.bisect_right = keep(bisect.attr("bisect_right"));
    r.builtin_sum = keep(nb::module_::import_("builtins").attr("sum"));
    r.iterable = keep(nb::module_::import_("collections.abc").attr("Iterable"));
    r.pose_interface = keep(mod.get("PoseInterface"));
}

// ---------------------------------------------------------------------------
// Small Python helpers

Py_ssize_t length(nb::handle obj) {
    // PyObject_Length returns -1 with an exception set on failure. That exception is raised here,
    // so callers always get a length of zero or more.
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        core::raise_current();
    return n;
}

nb::object item(nb::handle obj, Py_ssize_t index) {
    // The index is passed as a Python int through the generic PyObject_GetItem. Lists, tuples,
    // arrays and mappings with int keys are all served by their own subscript.
    nb::object key = nb::steal(PyLong_FromSsize_t(index));
    if (!key.is_valid())
        core::raise_current();
    return core::checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

namespace {

// Checks for exact str, because a subclass of str could have deepcopy behaviour of its own.
bool all_exact_str(PyObject *list) {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list); i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i)))
            return false;
    return true;
}

// The dict qualifies only if every key is an exact str and every value an exact int. An empty dict
// qualifies.
bool str_to_int_dict(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !PyLong_CheckExact(value))
            return false;
    return true;
}

}  // namespace

// str and int are immutable, so deepcopy would give back each element itself. A shallow list slice
// or dict copy therefore matches deepcopy's result without the memo walk. An empty list or dict
// also takes these shortcuts.
nb::object deep_copy(nb::handle obj) {
    PyObject *o = obj.ptr(), *r;
    if (PyList_CheckExact(o) && all_exact_str(o))
        r = PyList_GetSlice(o, 0, PyList_GET_SIZE(o));
    else if (PyDict_CheckExact(o) && str_to_int_dict(o))
        r = PyDict_Copy(o);
    else
        return refs().deepcopy(obj);
    // r is null only when the slice or the copy failed.
    if (!r)
        core::raise_current();
    return nb::steal(r);
}

// PyType_GetName returns a new reference, and checked raises if it is null.
nb::object short_type_name(nb::handle obj) {
    return core::checked(PyType_GetName(Py_TYPE(obj.ptr())));
}

// ---------------------------------------------------------------------------
// Arrays

nb::object array_copy(nb::handle obj) {
    // An exact ndarray is copied with NPY_KEEPORDER, so Fortran or other layouts keep their order
    // as np.array does. Subclasses, lists and other inputs go through array_from_nested.
    if (PyArray_CheckExact(obj.ptr())) {
        return core::checked(PyArray_NewCopy(reinterpret_cast<PyArrayObject *>(obj.ptr()), NPY_KEEPORDER));
    }
    return core::array_from_nested(obj);
}

// Only exact arrays take the direct C-order copy. Subclasses and other objects call their own copy
// method, so any override of copy in a subclass is honoured.
nb::object copy_of_array(nb::handle arr) {
    if (!PyArray_CheckExact(arr.ptr()))
        return arr.attr("copy")();
    return core::checked(PyArray_NewCopy(reinterpret_cast<PyArrayObject *>(arr.ptr()), NPY_CORDER));
}

namespace {

// Returns a borrowed pointer into valid_times. It returns null for a non-array, for any number of
// dimensions other than one, or for any dtype other than bool, and callers then fall back to
// slower generic paths.
PyArrayObject *as_bool_flags(nb::handle valid_times) {
    if (!PyArray_Check(valid_times.ptr()))
        return nullptr;
    auto *flags = reinterpret_cast<PyArrayObject *>(valid_times.ptr());
    return PyArray_NDIM(flags) == 1 && PyArray_TYPE(flags) == NPY_BOOL ? flags : nullptr;
}

// The number of nonzero bytes among data[0], data[stride], ... (n of them).
Py_ssize_t count_nonzero(const char *data, npy_intp stride, Py_ssize_t n) {
    // The block path needs contiguous bytes. Any other stride, including a negative one from a
    // reversed view, is handled whole by the scalar loop below.
    Py_ssize_t count = 0, t = 0;
    if (stride == 1) {
        // Blocks of 16 byte-wide counters that cannot overflow within 255
        // rounds; the compiler turns the inner loop into one vector operation.
        constexpr Py_ssize_t lanes = 16, rounds = 255;
        // One block covers 16 * 255 = 4080 bytes, and each lane gets at most 255 increments, so a
        // byte never wraps. For n = 10000, two blocks cover 8160 bytes and the tail loop counts
        // the last 1840.
        for (; t + lanes * rounds <= n; t += lanes * rounds) {
            unsigned char block[lanes] = {};
            for (Py_ssize_t r = 0; r < rounds; ++r)
                for (Py_ssize_t l = 0; l < lanes; ++l)
                    block[l] += data[t + r * lanes + l] != 0;
            for (Py_ssize_t l = 0; l < lanes; ++l)
                count += block[l];
        }
    }
    // This finishes what the blocks left, or counts everything when the stride is not 1.
    for (; t < n; ++t)
        count += data[t * stride] != 0;
    return count;
}

// Element types whose assignment into a float64 array is the plain value
// conversion: booleans, integers and floats of at most 64 bits.
bool converts_exactly_to_double(PyArrayObject *arr) {
    // Complex kinds and floats wider than 8 bytes, such as long double, are left out, so the fast
    // rebuild only handles element types whose cast to double is an ordinary conversion.
    PyArray_Descr *d = PyArray_DESCR(arr);
    return (d->kind == 'b' || d->kind == 'i' || d->kind == 'u' || d->kind == 'f') && PyDataType_ELSIZE(d) <= 8;
}

nb::object shape_tuple(const std::vector<Py_ssize_t> &shape) {
    // PyTuple_New gives a tuple with null slots. If a later PyLong_FromSsize_t fails, dropping t
    // releases the items already stored.
    nb::object t = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!t.is_valid())
        core::raise_current();
    for (size_t i = 0; i < shape.size(); ++i) {
        PyObject *n = PyLong_FromSsize_t(shape[i]);
        if (!n)
            core::raise_current();
        // PyTuple_SET_ITEM steals n, so n needs no release of its own.
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), n);
    }
    return t;
}

// The generic path covers every case the fast rebuild declines. Any conversion, broadcasting or
// error, such as too few rows for the true flags, is NumPy's own.
nb::object dense_by_mask_assignment(nb::handle sparse, nb::handle valid_times, const std::vector<Py_ssize_t> &shape) {
    // np.full with np.nan as the fill value gives a float64 array.
    nb::object dense = refs().np_full(shape_tuple(shape), refs().np_nan);
    if (PyObject_SetItem(dense.ptr(), valid_times.ptr(), sparse.ptr()) != 0)
        core::raise_current();
    return dense;
}

}  // namespace

// Returns -1 when valid_times is not a one-dimensional boolean array. Callers use that to choose a
// fallback.
Py_ssize_t count_true_flags(nb::handle valid_times, Py_ssize_t start, Py_ssize_t stop) {
    PyArrayObject *flags = as_bool_flags(valid_times);
    if (!flags)
        return -1;
    npy_intp steps = PyArray_DIM(flags, 0), stride = PyArray_STRIDE(flags, 0);
    // Clamping keeps the range inside the array and never backwards. With 10 steps, start -3
    // becomes 0, and stop PY_SSIZE_T_MAX becomes 10. A stop below start becomes start, which
    // counts zero.
    start = std::clamp<Py_ssize_t>(start, 0, steps);
    stop = std::clamp<Py_ssize_t>(stop, start, steps);
    return count_nonzero(PyArray_BYTES(flags) + start * stride, stride, stop - start);
}

// shape must have at least one entry, since shape[0] is read straight away. The fast path needs
// boolean flags with shape[0] entries and an ndarray of rows.
nb::object dense_from_sparse(nb::handle sparse, nb::handle valid_times, const std::vector<Py_ssize_t> &shape) {
    PyArrayObject *flags = as_bool_flags(valid_times);
    if (!flags || !PyArray_Check(sparse.ptr()) || PyArray_DIM(flags, 0) != shape[0])
        return dense_by_mask_assignment(sparse, valid_times, shape);
    auto *rows = reinterpret_cast<PyArrayObject *>(sparse.ptr());
    int ndim = static_cast<int>(shape.size());
    // Each guard sends a mismatch to mask assignment: a wrong number of dimensions, an element
    // type outside the plain conversions, or a row count that differs from the number of true
    // flags. The fast loop then never reads past the source rows.
    if (PyArray_NDIM(rows) != ndim || !converts_exactly_to_double(rows) ||
        PyArray_DIM(rows, 0) != count_nonzero(PyArray_BYTES(flags), PyArray_STRIDE(flags, 0), shape[0]))
        return dense_by_mask_assignment(sparse, valid_times, shape);
    for (int d = 1; d < ndim; ++d)
        if (PyArray_DIM(rows, d) != shape[d])
            return dense_by_mask_assignment(sparse, valid_times, shape);

    // Valid rows are copied, invalid ones filled with NaN, in one pass.
    PyObject *source_ptr = PyArray_FromArray(rows, PyArray_DescrFromType(NPY_DOUBLE),
                                             NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST);
    // NPY_ARRAY_IN_ARRAY asks for an aligned, C-contiguous float64 array, with a copy only when
    // rows is not one already. FORCECAST permits the cast, which converts_exactly_to_double has
    // limited to plain value conversions.
    if (!source_ptr)
        core::raise_current();
    nb::object source = nb::steal(source_ptr);
    std::vector<npy_intp> dims(shape.begin(), shape.end());
    // PyArray_SimpleNew leaves the memory unset. The loop below writes every element, either a
    // source value or NaN.
    PyObject *dense_ptr = PyArray_SimpleNew(ndim, dims.data(), NPY_DOUBLE);
    if (!dense_ptr)
        core::raise_current();
    nb::object dense = nb::steal(dense_ptr);

    // The row size is the product of the trailing extents. For shape (100, 17, 3) each time step
    // is 51 doubles.
    size_t row_size = 1;
    for (int d = 1; d < ndim; ++d)
        row_size *= static_cast<size_t>(shape[d]);
    const double *src = static_cast<const double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(source_ptr)));
    double *out = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(dense_ptr)));
    const char *flag = PyArray_BYTES(flags);
    npy_intp stride = PyArray_STRIDE(flags, 0);
    Py_ssize_t steps = shape[0];
    {
        // Without the GIL the loop touches only raw buffers: source and dense are held by locals
        // here, and the flags by the caller's valid_times.
        nb::gil_scoped_release unlocked;
        // Row by row, with the source chosen without a branch: flags that
        // alternate at random cost no mispredictions.
        const std::vector<double> nan_row(row_size, std::numeric_limits<double>::quiet_NaN());
        for (Py_ssize_t t = 0; t < steps; ++t) {
            // valid is 0 or 1, so src moves on only after a valid row. With flags [T, F, T] and
            // rows of 2, src reads offsets 0 and 2, while out fills offsets 0, 2 and 4, the middle
            // row being NaN.
            size_t valid = flag[t * stride] != 0;
            const double *from = valid ? src : nan_row.data();
            for (size_t j = 0; j < row_size; ++j)
                out[j] = from[j];
            src += valid * row_size;
            out += row_size;
        }
    }
    return dense;
}

}  // namespace velmora::body_keypoints
