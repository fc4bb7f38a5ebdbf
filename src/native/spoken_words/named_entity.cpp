// NamedEntity: one named entity of a transcript, a data class over NamedEntityInterface.
#include "spoken_words/spoken_words.hpp"

#include <unordered_map>

namespace velmora::spoken_words {

using core::Args;

namespace {

// Each field in declaration order with the type it must be an instance of.
nb::object post_init(const Args &a) {
    // Checks each field in declaration order. The first field that fails raises its TypeError and
    // stops the checks.
    struct FieldCheck {
        const char *field;
        PyTypeObject *type;
        const char *message;
    };
    static const FieldCheck checks[] = {
        {"entity_type", &PyUnicode_Type, "`entity_type` must be a string."},
        {"start", &PyLong_Type, "`start` must be an integer."},
        {"end", &PyLong_Type, "`end` must be an integer."},
        {"score", &PyFloat_Type, "`score` must be a float."},
    };
    for (const FieldCheck &check : checks) {
        nb::object value = core::get_attr(a[0], check.field);
        // isinstance accepts subclasses, so a bool passes the integer check for start and end, and
        // a str subclass passes for entity_type.
        int ok = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject *>(check.type));
        if (ok < 0)
            core::raise_current();
        if (!ok)
            core::raise(PyExc_TypeError, "%s", check.message);
    }
    return nb::none();
}

// Uses exact types, so a subclass of str, int or float is not treated as atomic. These are values
// deepcopy returns unchanged.
bool is_atomic(PyObject *value) {
    PyTypeObject *t = Py_TYPE(value);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           value == Py_None;
}

// Returns a new reference to the instance's own __dict__.
nb::object instance_dict(nb::handle obj) {
    return core::checked(PyObject_GenericGetDict(obj.ptr(), nullptr));
}

bool all_atomic_values(nb::handle dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        if (!is_atomic(value))
            return false;
    return true;
}

// Only an AttributeError counts as missing; any other exception from the lookup is raised.
bool has_attr(nb::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), core::intern(name).ptr());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        core::raise_current();
    PyErr_Clear();
    return false;
}

// Compares by identity, so an override anywhere in the class's MRO makes the attribute differ from
// object's.
bool inherits_from_object(nb::handle cls, const char *name) {
    static nb::handle object_type = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    return core::get_attr(cls, name).is(core::get_attr(object_type, name));
}

// copy.deepcopy takes the default route for the record class (reduce through
// object.__reduce_ex__, then __dict__.update) unless someone has given the
// class a copy protocol of its own since.
bool default_copy_protocol(nb::handle cls) {
    // copyreg.dispatch_table is fetched once and kept. PyDict_Contains reports a lookup error as a
    // negative result.
    static nb::handle dispatch_table = core::keep(nb::module_::import_("copyreg").attr("dispatch_table"));
    int registered = PyDict_Contains(dispatch_table.ptr(), cls.ptr());
    if (registered < 0)
        core::raise_current();
    return !registered && !has_attr(cls, "__deepcopy__") && !has_attr(cls, "__setstate__") &&
           !has_attr(cls, "__getnewargs_ex__") && !has_attr(cls, "__getnewargs__") &&
           inherits_from_object(cls, "__reduce_ex__") && inherits_from_object(cls, "__reduce__") &&
           inherits_from_object(cls, "__getstate__");
}

// A record of exactly the module's class whose attributes are all immutable
// scalars: deepcopy makes cls.__new__(cls) and copies the attribute dict.
bool plain_record(nb::handle record) {
    // The exact type check sends subclasses to the deepcopy route.
    return Py_TYPE(record.ptr()) == reinterpret_cast<PyTypeObject *>(imports().named_entity.ptr()) &&
           all_atomic_values(instance_dict(record));
}

// Mirrors deepcopy's reconstruction: __new__ with no arguments and no __init__ or __post_init__,
// then the attribute dict is copied over. The values are immutable, so sharing them is enough.
nb::object copy_plain_record(nb::handle record) {
    PyTypeObject *cls = Py_TYPE(record.ptr());
    // One empty argument tuple is created and kept for every copy.
    static nb::handle no_args = core::keep(nb::steal(PyTuple_New(0)));
    PyObject *copy = cls->tp_new(cls, no_args.ptr(), nullptr);
    if (!copy)
        core::raise_current();
    nb::object result = nb::steal(copy);
    if (PyDict_Update(instance_dict(result).ptr(), instance_dict(record).ptr()) != 0)
        core::raise_current();
    return result;
}

}  // namespace

// The shortcut is all or nothing. An inexact list, a class with its own copy protocol, or any
// record that is not plain sends the whole list to deepcopy.
nb::object copy_records(nb::handle records) {
    if (!PyList_CheckExact(records.ptr()) || !default_copy_protocol(imports().named_entity))
        return deep_copy(records);
    Py_ssize_t n = PyList_GET_SIZE(records.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain_record(PyList_GET_ITEM(records.ptr(), i)))
            return deep_copy(records);
    nb::object result = nb::steal(PyList_New(n));
    if (!result.is_valid())
        core::raise_current();
    // A record listed twice is copied once, as deepcopy's memo does.
    std::unordered_map<PyObject *, PyObject *> copied;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *record = PyList_GET_ITEM(records.ptr(), i);
        auto seen = copied.find(record);
        PyObject *copy = seen != copied.end() ? Py_NewRef(seen->second) : copy_plain_record(record).release().ptr();
        // For a record already copied, emplace leaves the existing entry as it is.
        copied.emplace(record, copy);
        PyList_SET_ITEM(result.ptr(), i, copy);
    }
    return result;
}

// A plain record becomes a dict of its fields read straight from its attributes, in declaration
// order. Its values are immutable scalars, so asdict's recursive copy would give equal values. Any
// other record goes through dataclasses.asdict.
nb::object record_as_dict(nb::handle record) {
    if (!plain_record(record))
        return nb::borrow(imports().asdict)(record);
    nb::dict result;
    for (nb::handle name : nb::borrow<nb::tuple>(imports().entity_fields))
        result[name] = core::get_attr(record, nb::borrow<nb::str>(name).c_str());
    return result;
}

// A data class on NamedEntityInterface whose __post_init__ runs the field type checks after the
// generated __init__.
nb::object named_entity_class(const core::Module &mod) {
    core::ClassBuilder cls(mod, "NamedEntity", {mod.get("NamedEntityInterface")});
    cls.method("__post_init__", {{{"self"}}, "None"}, post_init);
    return cls.build_dataclass();
}

}  // namespace velmora::spoken_words
