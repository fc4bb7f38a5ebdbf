// PoseArray: an ndarray subclass that also takes keypoint names as indices.
#include "body_keypoints/body_keypoints.hpp"
#include "core/numpy.hpp"

namespace velmora::body_keypoints {

using core::Args;
using core::Gate;

namespace {

// __new__ turns input_array into a view of type cls. An exact ndarray is used as it is, so the
// PoseArray shares the caller's buffer rather than copying it. pose_mapping is ignored here and
// stored by __init__.
nb::object create(const Args &a) {
    nb::handle cls = a[0], input_array = a[1];
    // np.asarray always gives an ndarray, and keeps an exact one as it is.
    nb::object arr = PyArray_CheckExact(input_array.ptr()) ? nb::borrow(input_array) : refs().np_asarray(input_array);
    PyObject *view = PyArray_View(reinterpret_cast<PyArrayObject *>(arr.ptr()), nullptr,
                                  reinterpret_cast<PyTypeObject *>(cls.ptr()));
    if (!view)
        core::raise_current();
    return nb::steal(view);
}

// a[1] was already used in __new__. Only the mapping, a[2], is stored, as _pose_mapping.
nb::object init(const Args &a) {
    core::set_attr(a[0], "_pose_mapping", a[2]);
    return nb::none();
}

// NumPy's own selection, returned as a plain ndarray.
nb::object select(nb::handle self, nb::handle key) {
    // Calls ndarray's own subscript slot directly, so this class's __getitem__ is not entered
    // again. An array result is re-viewed as a plain ndarray, which drops the PoseArray type and
    // its mapping. A non-array result, such as a NumPy scalar, goes through its own view method.
    PyObject *selected = PyArray_Type.tp_as_mapping->mp_subscript(self.ptr(), key.ptr());
    if (!selected)
        core::raise_current();
    nb::object result = nb::steal(selected);
    if (!PyArray_Check(selected))
        return result.attr("view")(refs().ndarray);
    return core::checked(PyArray_View(reinterpret_cast<PyArrayObject *>(selected), nullptr, &PyArray_Type));
}

// self[:, index]
nb::object select_keypoints(nb::handle self, nb::handle index) {
    // This goes through PyObject_GetItem and so back into get_item, but with a tuple that holds a
    // slice. That tuple is not all names, so it lands in select. With mapping {"nose": 0},
    // self["nose"] becomes self[:, 0], of shape (T, C).
    nb::object all = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    if (!all.is_valid())
        core::raise_current();
    nb::object pair = nb::make_tuple(all, index);
    return core::checked(PyObject_GetItem(self.ptr(), pair.ptr()));
}

// The name is looked up in the stored mapping. A missing name raises the mapping's own KeyError.
nb::object keypoint_index(nb::handle self, nb::handle name) {
    nb::object mapping = core::get_attr(self, "_pose_mapping");
    return core::checked(PyObject_GetItem(mapping.ptr(), name.ptr()));
}

// True when key is iterable and everything it yields (up to the first
// element that is not one) is a string. This consumes an iterator.
bool is_iterable_of_names(nb::handle key) {
    // Exact lists and tuples are checked in place. An empty one counts as names, so get_item
    // selects zero key-points, giving shape (T, 0, C).
    PyObject *k = key.ptr();
    if (PyList_CheckExact(k) || PyTuple_CheckExact(k)) {
        PyObject **items = PySequence_Fast_ITEMS(k);
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(k); i < n; ++i)
            if (!PyUnicode_Check(items[i]))
                return false;
        return true;
    }
    // Other objects count only if they are instances of collections.abc.Iterable. A non-iterable
    // key goes to plain NumPy indexing.
    int iterable = PyObject_IsInstance(k, refs().iterable.ptr());
    if (iterable < 0)
        core::raise_current();
    if (!iterable)
        return false;
    nb::object it = nb::steal(PyObject_GetIter(k));
    if (!it.is_valid())
        core::raise_current();
    while (PyObject *element = PyIter_Next(it.ptr())) {
        bool name = PyUnicode_Check(element);
        Py_DECREF(element);
        if (!name)
            return false;
    }
    if (PyErr_Occurred())
        core::raise_current();
    return true;
}

// The str check must come first: a str is itself an iterable of strings and would otherwise be
// split into characters. With mapping {"nose": 0, "neck": 1}, the key ["neck", "nose"] gives
// indices [1, 0] and the result self[:, [1, 0]].
nb::object get_item(const Args &a) {
    nb::handle self = a[0], key = a[1];
    if (PyUnicode_Check(key.ptr()))
        return select_keypoints(self, keypoint_index(self, key));
    if (!is_iterable_of_names(key))
        return select(self, key);
    nb::list indices;
    nb::object it = nb::steal(PyObject_GetIter(key.ptr()));
    if (!it.is_valid())
        core::raise_current();
    while (PyObject *name = PyIter_Next(it.ptr())) {
        // PyIter_Next gives a new reference. owned releases it once the index has been appended.
        nb::object owned = nb::steal(name);
        indices.append(keypoint_index(self, name));
    }
    if (PyErr_Occurred())
        core::raise_current();
    return select_keypoints(self, indices);
}

// Pickled as PoseArray(plain array, pose_mapping), so the names survive the
// round trip; an array NumPy derived from a PoseArray carries no mapping and
// is pickled by NumPy's own reduction.
nb::object reduce(const Args &a) {
    // _PyObject_LookupAttr returns 0 and leaves mapping null when the attribute is absent, without
    // raising. Only a real lookup error gives a negative result.
    nb::handle self = a[0];
    PyObject *mapping = nullptr;
    if (_PyObject_LookupAttr(self.ptr(), core::intern("_pose_mapping").ptr(), &mapping) < 0)
        core::raise_current();
    if (!mapping)
        return refs().ndarray.attr("__reduce__")(self);
    nb::object owned_mapping = nb::steal(mapping);
    // The plain view drops the subclass, so pickling the array argument uses NumPy's reduction and
    // does not come back here. Unpickling calls type(self)(plain, mapping), which runs __new__ and
    // __init__.
    PyObject *plain = PyArray_View(reinterpret_cast<PyArrayObject *>(self.ptr()), nullptr, &PyArray_Type);
    if (!plain)
        core::raise_current();
    return nb::make_tuple(nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))),
                          nb::make_tuple(nb::steal(plain), owned_mapping));
}

constexpr const char *kClassDoc =
    "Special NumPy array for type for handling of the PoseObject's pose array.\n"
    "\n"
    "It behaves as a regular NumPy array but additionally allows indexing with the\n"
    "names of pose key-points: one name selects that key-point's (T, C) track, a list\n"
    "of names a (T, n, C) selection in the order of the names.\n";

constexpr const char *kInitDoc =
    "Initialise a new PoseArray. The provided `pose_mapping` is used\n"
    "to index the array with key-point names.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "input_array : np.ndarray\n"
    "    Array of shape (T, K, C) with the pose key-points.\n"
    "pose_mapping : Dict[str, int]\n"
    "    Mapping of key-point names to indices on the K axis.\n";

constexpr const char *kGetItemDoc =
    "Index the array; a key-point name or an iterable of names selects along the K axis.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "np.ndarray\n"
    "    The selection as a plain NumPy array.\n";

constexpr const char *kReduceDoc = "Pickle support: the array together with its `pose_mapping`.\n";

}  // namespace

// The class derives from ndarray, which is why __new__ is registered as a static method that
// returns an ndarray view of cls.
nb::object pose_array_class(const core::Module &mod) {
    const core::Param input_array{"input_array", "np.ndarray"};
    const core::Param pose_mapping{"pose_mapping", "Dict[str, int]", Gate::Dict};
    core::ClassBuilder cls(mod, "PoseArray", {refs().ndarray});
    cls.doc(kClassDoc)
        .static_method("__new__", {{{"cls"}, input_array, pose_mapping}}, create)
        .method("__init__", {{{"self"}, input_array, pose_mapping}, "None"}, init, kInitDoc)
        .method("__getitem__", {{{"self"}, {"key"}}, "np.ndarray"}, get_item, kGetItemDoc)
        .method("__reduce__", {{{"self"}}, "tuple"}, reduce, kReduceDoc);
    return cls.build();
}

}  // namespace velmora::body_keypoints
