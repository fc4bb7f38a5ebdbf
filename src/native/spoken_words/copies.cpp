// Deep copies of the stored lists, and the reading of timestamp pairs.
#include "spoken_words/spoken_words.hpp"

#include <unordered_map>

namespace velmora::spoken_words {

namespace {

// Objects copy.deepcopy hands back as they are.
bool is_atomic_number(PyObject *value) {
    return PyLong_CheckExact(value) || PyBool_Check(value);
}

bool all_items(PyObject *seq, bool (*pred)(PyObject *)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject **items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!pred(items[i]))
            return false;
    return true;
}

nb::object list_copy(PyObject *list) {
    return core::checked(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
}

bool fits_int64(PyObject *value, int64_t &out) {
    if (!PyLong_CheckExact(value))
        return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow)
        return false;
    out = v;
    return true;
}

}  // namespace

nb::object deep_copy(nb::handle obj) { return nb::borrow(imports().deepcopy)(obj); }

nb::object copy_words(nb::handle words) {
    if (PyList_CheckExact(words.ptr()) && all_items(words.ptr(), [](PyObject *w) -> bool { return PyUnicode_CheckExact(w); }))
        return list_copy(words.ptr());
    return deep_copy(words);
}

// deepcopy keeps a tuple of immutable numbers as it is and copies a list of
// them; a list found twice is copied once (deepcopy's memo). A list that only
// the outer list refers to cannot be found twice and needs no memo entry.
nb::object copy_timestamps(nb::handle timestamps) {
    PyObject *outer = timestamps.ptr();
    if (!PyList_CheckExact(outer))
        return deep_copy(timestamps);
    Py_ssize_t n = PyList_GET_SIZE(outer);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(outer, i);
        if (!(PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) || !all_items(pair, is_atomic_number))
            return deep_copy(timestamps);
    }
    nb::object result = nb::steal(PyList_New(n));
    if (!result.is_valid())
        core::raise_current();
    std::unordered_map<PyObject *, PyObject *> shared_lists;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(outer, i);
        PyObject *copy;
        if (PyTuple_CheckExact(pair)) {
            copy = Py_NewRef(pair);
        } else if (Py_REFCNT(pair) == 1) {
            copy = list_copy(pair).release().ptr();
        } else {
            auto seen = shared_lists.find(pair);
            copy = seen != shared_lists.end() ? Py_NewRef(seen->second) : list_copy(pair).release().ptr();
            shared_lists.emplace(pair, copy);
        }
        PyList_SET_ITEM(result.ptr(), i, copy);
    }
    return result;
}

bool read_int_pairs(nb::handle timestamps, TimestampColumns &columns) {
    PyObject *list = timestamps.ptr();
    if (!PyList_CheckExact(list))
        return false;
    Py_ssize_t n = PyList_GET_SIZE(list);
    columns.starts.resize(static_cast<size_t>(n));
    columns.ends.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(list, i);
        if (!(PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) || PySequence_Fast_GET_SIZE(pair) != 2)
            return false;
        PyObject **items = PySequence_Fast_ITEMS(pair);
        if (!fits_int64(items[0], columns.starts[i]) || !fits_int64(items[1], columns.ends[i]))
            return false;
    }
    return true;
}


}  // namespace velmora::spoken_words
