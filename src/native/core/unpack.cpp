// Sequence unpacking with the compiled-Python messages.
#include "core/core.hpp"

namespace velmora::core {

namespace {

// `%.1s` prints at most one character, so the suffix is empty for one value and "s" otherwise:
// found 0 gives "need more than 0 values to unpack".
[[noreturn]] void raise_need_more(Py_ssize_t found) {
    raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
}

[[noreturn]] void raise_too_many(Py_ssize_t expected) {
    raise(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

}  // namespace

// Exact tuples and lists are checked by size and never iterated. Anything else is iterated for two
// items and then probed for a third, so a longer iterator has three items consumed before the
// too-many error is raised.
std::pair<nb::object, nb::object> unpack_pair(nb::handle obj) {
    PyObject *o = obj.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t size = Py_SIZE(o);
        if (size > 2)
            raise_too_many(2);
        if (size < 2)
            raise_need_more(size);
        // Both exact types store their items as a contiguous pointer array, so the first two are
        // read the same way.
        PyObject *const *items = PyTuple_CheckExact(o) ? &PyTuple_GET_ITEM(o, 0) : &PyList_GET_ITEM(o, 0);
        return {nb::borrow(items[0]), nb::borrow(items[1])};
    }
    PyObject *it = PyObject_GetIter(o);
    if (!it)
        raise_current();
    nb::object iterator = nb::steal(it);
    nb::object items[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred())
                raise_current();
            raise_need_more(i);
        }
        items[i] = nb::steal(item);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise_too_many(2);
    }
    // PyIter_Next returning null with an error set is a failure of the iterator, not its end.
    if (PyErr_Occurred())
        raise_current();
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace velmora::core
