// Value checks shared by the data types.
#include "core/core.hpp"

namespace velmora::core {

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        raise_current();
    return r != 0;
}

// A `fraction_type` instance is returned as it is. A tuple or list, subclasses included, must hold
// exactly two ints (bools also pass PyLong_Check) and becomes `fraction_type(a, b)`: (1, 30) gives
// `fraction_type(1, 30)`. Any other type raises TypeError, and a malformed pair raises ValueError.
nb::object time_base_fraction(nb::handle time_base, nb::handle fraction_type) {
    PyObject *value = time_base.ptr();
    bool pair = PyTuple_Check(value) || PyList_Check(value);
    if (!pair && !is_instance(time_base, fraction_type))
        raise(PyExc_TypeError, "`time_base` is expected to be of type (Fraction or tuple), got (%s).",
              short_name(time_base).c_str());
    if (!pair)
        return nb::borrow(time_base);
    // A list or tuple (subclasses included): its items as they are now.
    nb::object items = nb::steal(PySequence_Fast(value, ""));
    if (!items.is_valid())
        raise_current();
    // The items are read from the fast sequence, so a list is checked and used in one snapshot.
    PyObject **item = PySequence_Fast_ITEMS(items.ptr());
    if (PySequence_Fast_GET_SIZE(items.ptr()) != 2 || !PyLong_Check(item[0]) || !PyLong_Check(item[1]))
        raise(PyExc_ValueError, "`time_base` tuple is expected to hold a pair of integers.");
    PyObject *r = PyObject_CallFunctionObjArgs(fraction_type.ptr(), item[0], item[1], nullptr);
    if (!r)
        raise_current();
    return nb::steal(r);
}

}  // namespace velmora::core
