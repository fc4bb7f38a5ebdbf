// Native reading of rectangular nested lists of Python numbers.
#include "core/nested_list.hpp"
#include "core/numpy.hpp"

#include <cstdint>
#include <vector>

namespace velmora::core {

namespace {

enum LeafKinds : unsigned { kBool = 1, kInt = 2, kFloat = 4 };

// Deeper nestings (and lists that contain themselves) are left to np.array.
constexpr size_t kMaxDepth = 32;

struct Layout {
    std::vector<npy_intp> shape;
    unsigned kinds = 0;
};

// The shape read along the first items: the nesting depth ends at the first
// item that is not a list or at an empty list.
void read_shape(PyObject *node, Layout &layout) {
    while (PyList_CheckExact(node) && layout.shape.size() <= kMaxDepth) {
        Py_ssize_t n = PyList_GET_SIZE(node);
        layout.shape.push_back(n);
        if (n == 0)
            return;
        node = PyList_GET_ITEM(node, 0);
    }
}

// True when every list at every depth has the shape's length and every leaf is
// an exact number (a native read then matches np.array).
bool check(PyObject *node, size_t depth, Layout &layout) {
    if (depth == layout.shape.size()) {
        PyTypeObject *t = Py_TYPE(node);
        if (t == &PyFloat_Type)
            layout.kinds |= kFloat;
        else if (t == &PyLong_Type)
            layout.kinds |= kInt;
        else if (t == &PyBool_Type)
            layout.kinds |= kBool;
        else
            return false;
        return true;
    }
    if (!PyList_CheckExact(node) || PyList_GET_SIZE(node) != layout.shape[depth])
        return false;
    Py_ssize_t n = PyList_GET_SIZE(node);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!check(PyList_GET_ITEM(node, i), depth + 1, layout))
            return false;
    return true;
}

// Fills out in C order; false when an int does not fit (np.array decides then).
template <typename T>
bool fill(PyObject *node, size_t depth, size_t ndim, T *&out) {
    if (depth == ndim) {
        if constexpr (std::is_same_v<T, double>) {
            if (PyFloat_CheckExact(node)) {
                *out++ = PyFloat_AS_DOUBLE(node);
                return true;
            }
            // ints and bools; an int beyond int64 makes np.array choose another type
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(node, &overflow);
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            *out++ = static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, npy_bool>) {
            *out++ = node == Py_True;
        } else {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(node, &overflow);
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            *out++ = static_cast<T>(v);
        }
        return true;
    }
    Py_ssize_t n = PyList_GET_SIZE(node);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!fill(PyList_GET_ITEM(node, i), depth + 1, ndim, out))
            return false;
    return true;
}

template <typename T>
nb::object read(PyObject *obj, const Layout &layout, int typenum) {
    PyObject *arr = PyArray_SimpleNew(static_cast<int>(layout.shape.size()),
                                      const_cast<npy_intp *>(layout.shape.data()), typenum);
    if (!arr)
        raise_current();
    nb::object result = nb::steal(arr);
    T *out = static_cast<T *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(arr)));
    if (!fill<T>(obj, 0, layout.shape.size(), out))
        return nb::object();
    return result;
}

nb::object numpy_array(nb::handle obj) {
    static nb::handle array = keep(nb::module_::import_("numpy").attr("array"));
    return array(obj);
}

}  // namespace

nb::object array_from_nested(nb::handle obj) {
    if (!PyList_CheckExact(obj.ptr()))
        return numpy_array(obj);
    Layout layout;
    read_shape(obj.ptr(), layout);
    if (layout.shape.size() > kMaxDepth || !check(obj.ptr(), 0, layout))
        return numpy_array(obj);
    nb::object result;
    if (layout.kinds & kFloat || layout.kinds == 0)
        result = read<double>(obj.ptr(), layout, NPY_DOUBLE);
    else if (layout.kinds & kInt)
        result = read<npy_int64>(obj.ptr(), layout, NPY_INT64);
    else
        result = read<npy_bool>(obj.ptr(), layout, NPY_BOOL);
    return result.is_valid() ? result : numpy_array(obj);
}

}  // namespace velmora::core
