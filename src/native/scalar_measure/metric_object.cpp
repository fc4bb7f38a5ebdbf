// MetricObject and _MetricObjectProvider.
#include "scalar_measure/scalar_measure.hpp"

namespace velmora::scalar_measure {

using core::Args;
using core::Gate;
using core::get_attr;
using core::truthy;

namespace {

// Set by metric_object_class: the class and its own __init__, for the
// provider's direct construction.
PyObject *metric_class = nullptr;
// Both are null until metric_object_class has run. direct_construction compares against them by
// identity.
PyObject *metric_init = nullptr;

// The public properties, each over its stored attribute.
struct Field {
    // Public property name. It is also the key used by to_dict and _get_data.
    const char *property;
    // Instance attribute under which the constructor stores the value.
    const char *attribute;
    // Check applied to the stored value when read() bypasses the property.
    core::ReturnCheck check;
    // Set at class creation: the interned names and the class's own property object.
    nb::handle property_name = nb::handle(), attribute_name = nb::handle(), descriptor = nb::handle();
};
// The order must match FieldIndex and the argument order of store(). It is also the order of
// get_data's item array and of to_dict's keys.
Field fields[] = {
    {"name", "_name", core::ReturnCheck::Str},
    {"value", "_value", core::ReturnCheck::Any},
    {"unit", "_unit", core::ReturnCheck::Str},
    {"description", "_description", core::ReturnCheck::Str},
};
// Indexes into `fields`, so its order must match the order of that array.
enum FieldIndex { kName, kValue, kUnit, kDescription };

// self.<property>. While the instance's class still has our property there,
// its getter is run here directly (same result, same check) instead of
// through the property call.
nb::object read(nb::handle self, FieldIndex i) {
    const Field &f = fields[i];
    // _PyType_Lookup searches the MRO. A subclass that overrides the property yields a different
    // descriptor, so its version is used through normal attribute access.
    if (_PyType_Lookup(Py_TYPE(self.ptr()), f.property_name.ptr()) == f.descriptor.ptr())
        return core::checked_return(f.check, get_attr(self, f.attribute_name));
    return get_attr(self, f.property_name);
}

// The constructor's body, after binding and the exact-type gates.
void store(nb::handle self, nb::handle name, nb::handle value, nb::handle unit, nb::handle description) {
    // Only `value` is checked here: int, float or their subclasses, which includes bool. The str
    // checks on the other arguments are done before store() is reached, by the __init__ gates or
    // by get_data's own loop.
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
        core::raise(PyExc_TypeError, "Metric's `value` is expected to be a number (int or float), got (%s) instead.",
                    core::short_name(value).c_str());
    nb::handle values[] = {name, value, unit, description};
    for (FieldIndex i : {kName, kValue, kUnit, kDescription})
        core::set_attr(self, fields[i].attribute_name, values[i]);
}

// a[0] is self, and a[1] to a[4] are name, value, unit and description in their declared order.
nb::object init(const Args &a) {
    store(a[0], a[1], a[2], a[3], a[4]);
    return nb::none();
}

// format(value, format_spec), with the common exact types done here.
nb::object format(nb::handle value, nb::handle format_spec) {
    // format(s, "") of an exact str is s itself, so the same object is returned.
    if (PyUnicode_CheckExact(value.ptr()) && PyUnicode_GET_LENGTH(format_spec.ptr()) == 0)
        return nb::borrow(value);
    // The check is an identity test against the interned ".2f". It only matches when the caller
    // passes that same object, as to_str does. For example, 3.14159 becomes "3.14".
    if (PyFloat_CheckExact(value.ptr()) && format_spec.ptr() == VELMORA_NAME(".2f").ptr()) {
        char *text = PyOS_double_to_string(PyFloat_AS_DOUBLE(value.ptr()), 'f', 2, 0, nullptr);
        if (!text)
            core::raise_current();
        PyObject *r = PyUnicode_FromString(text);
        PyMem_Free(text);
        if (!r)
            core::raise_current();
        return nb::steal(r);
    }
    // Every other case, including float subclasses and non-empty specs, goes through the full
    // format protocol.
    return core::checked(PyObject_Format(value.ptr(), format_spec.ptr()));
}

// "".join(parts), built by collecting the parts into a list.
nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::object joined = nb::steal(PyUnicode_New(0, 0));
    nb::object items = nb::steal(PyList_New(0));
    if (!joined.is_valid() || !items.is_valid())
        core::raise_current();
    for (nb::handle part : parts)
        if (PyList_Append(items.ptr(), part.ptr()) != 0)
            core::raise_current();
    return core::checked(PyUnicode_Join(joined.ptr(), items.ptr()));
}

// Example: name "rate", value 3.14159, unit "Hz", description None. The description is falsy, so
// the label is the name, and the result is "MetricObject(rate: 3.14Hz)". The value and unit are
// joined with no space, and a falsy unit is left out entirely.
nb::object to_str(const Args &a) {
    nb::handle self = a[0];
    nb::handle no_spec = VELMORA_NAME("");
    nb::object description = read(self, kDescription);
    nb::object label = truthy(description) ? description : read(self, kName);
    nb::object unit = read(self, kUnit);
    nb::object value = read(self, kValue);
    // Any float, subclasses included, gets two decimals. Ints and other values are formatted with
    // the empty spec.
    nb::object value_text = format(value, PyFloat_Check(value.ptr()) ? VELMORA_NAME(".2f") : no_spec);
    nb::object unit_text = truthy(unit) ? format(unit, no_spec) : nb::borrow(no_spec);
    // The type name is that of the instance's own class, so a subclass prints its own name.
    nb::object type_name = get_attr(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), VELMORA_NAME("__name__"));
    return concat({type_name, VELMORA_NAME("("), format(label, no_spec), VELMORA_NAME(": "), value_text, unit_text,
                   VELMORA_NAME(")")});
}


// Keys are the public property names. Values go through read(), so overridden properties are
// honoured.
nb::object to_dict(const Args &a) {
    nb::handle self = a[0];
    nb::dict d;
    for (FieldIndex i : {kName, kValue, kUnit, kDescription}) {
        nb::object value = read(self, i);
        if (PyDict_SetItem(d.ptr(), fields[i].property_name.ptr(), value.ptr()) != 0)
            core::raise_current();
    }
    return d;
}

constexpr const char *kClassDoc =
    "MetricObject holds scalar metric values, their unit and description.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    Name of the metric.\n"
    "value : Union[float, int]\n"
    "    Value of the metric, typically numerical.\n"
    "unit : Optional[str]\n"
    "    Unit of the metric, can be set to None for unitless measures.\n"
    "description : Optional[str]\n"
    "    Verbose description of the metric.\n";

constexpr const char *kGetDataDoc =
    "Constructs a self.SCALAR_MEASURE_TYPE object based on the input `data`.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : dict\n"
    "    The dictionary form of a MetricObject, as its `to_dict` method produces it.\n"
    "roi : Optional[Tuple[int, int]]\n"
    "    Ignored: a metric is one value over the whole recording. Accepted for\n"
    "    compatibility with the providers of the time-series types.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "MetricInterface\n"
    "    The constructed object.\n";

// Raises ValueError naming every required key that `data` lacks. For example, data without "unit"
// gives a message ending in {'unit'}.
[[noreturn]] void raise_missing_keys(nb::handle data) {
    // The required-key set is built once, on first use, and held by core::keep.
    static nb::handle required = core::keep([] {
        nb::object s = nb::steal(PySet_New(nullptr));
        for (const char *key : {"name", "value", "unit", "description"})
            if (PySet_Add(s.ptr(), core::intern(key).ptr()) != 0)
                core::raise_current();
        return s;
    }());
    nb::object keys = data.attr("keys")();
    // This is required minus data.keys(), which leaves only the required keys absent from `data`.
    PyObject *missing = PyNumber_Subtract(required.ptr(), keys.ptr());
    if (!missing)
        core::raise_current();
    // Takes ownership so the set is released when this frame unwinds.
    nb::object owned = nb::steal(missing);
    core::raise_str(PyExc_ValueError, "The input is missing required keys: " + core::str_of(missing));
}

// True when calling type(**data) would run exactly MetricObject's own
// construction: the class itself, unchanged, and exactly the four keys.
bool direct_construction(nb::handle type, nb::handle data) {
    // All four keys were already found, so a size of 4 means there are no extra keys. Extra keys
    // take the general path, where the type's own call handles them.
    if (type.ptr() != metric_class || PyDict_GET_SIZE(data.ptr()) != 4)
        return false;
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(metric_class);
    // The fast path is only allowed when no custom __new__, metaclass __call__ or replaced
    // __init__ could change what type(**data) does.
    return t->tp_new == PyBaseObject_Type.tp_new && Py_TYPE(metric_class)->tp_call == PyType_Type.tp_call &&
           PyDict_GetItemWithError(t->tp_dict, VELMORA_NAME("__init__").ptr()) == metric_init;
}

nb::object get_data(const Args &a) {
    nb::handle self = a[0], data = a[1];
    // Borrowed values in `fields` order: name, value, unit, description.
    PyObject *item[4];
    int found = 0;
    for (const Field &f : fields) {
        item[found] = PyDict_GetItemWithError(data.ptr(), f.property_name.ptr());
        if (!item[found]) {
            if (PyErr_Occurred())
                core::raise_current();
            // A missing key is reported as ValueError. A lookup error, such as an unhashable-key
            // comparison, is raised as it is.
            raise_missing_keys(data);
        }
        ++found;
    }
    // The type is read from self, so a subclass or instance can substitute its own type.
    nb::object type = get_attr(self, VELMORA_NAME("SCALAR_MEASURE_TYPE"));
    if (direct_construction(type, data)) {
        // What type(**data) does for this class, without building the call:
        // the same gates in the same order, then the constructor's body.
        static const struct {
            const char *name;
            bool or_none;
        } gates[] = {{"name", false}, {"unit", true}, {"description", true}};
        // Maps each gate to its item: name is 0, unit is 2 and description is 3. `value` has no
        // gate here and is checked in store().
        static const int gate_item[] = {0, 2, 3};
        // Owned references keep the values alive through the gates and store(), whatever later
        // happens to `data`.
        nb::object refs[4] = {nb::borrow(item[0]), nb::borrow(item[1]), nb::borrow(item[2]), nb::borrow(item[3])};
        for (int g = 0; g < 3; ++g) {
            PyObject *value = refs[gate_item[g]].ptr();
            // Only exact str passes, so str subclasses are rejected. None is also accepted for
            // unit and description.
            if (PyUnicode_CheckExact(value) || (gates[g].or_none && value == Py_None))
                continue;
            core::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                        gates[g].name, "str", Py_TYPE(value)->tp_name);
        }
        nb::object empty = nb::steal(PyTuple_New(0));
        // Calls object.__new__ directly, which is what the type call would do once the checks
        // above hold.
        PyObject *obj = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(metric_class), empty.ptr(), nullptr);
        if (!obj)
            core::raise_current();
        nb::object result = nb::steal(obj);
        store(result, refs[0], refs[1], refs[2], refs[3]);
        return result;
    }
    // The general path copies the dict, so the callee never receives the caller's own dictionary
    // as its kwargs.
    nb::object kwargs = nb::steal(PyDict_Copy(data.ptr()));
    if (!kwargs.is_valid())
        core::raise_current();
    nb::object empty = nb::steal(PyTuple_New(0));
    return core::checked(PyObject_Call(type.ptr(), empty.ptr(), kwargs.ptr()));
}

// Raw stored attribute, used by the property getters.
nb::object stored(nb::handle self, FieldIndex i) { return get_attr(self, fields[i].attribute_name); }

}  // namespace

// Builds MetricObject on MetricInterface and DataObject. It then records the class, its __init__,
// the interned names and each property object, which read() and direct_construction need.
nb::object metric_object_class(const core::Module &mod) {
    using core::Param;
    const Param self{"self"};
    core::ClassBuilder cls(mod, "MetricObject", {mod.get("MetricInterface"), mod.get("DataObject")});
    cls.doc(kClassDoc)
        .method("__init__",
                {{self,
                  {"name", "str", Gate::Str},
                  {"value", "Union[float, int]"},
                  {"unit", "Optional[str]", Gate::Str, true},
                  {"description", "Optional[str]", Gate::Str, true}},
                 "None"},
                init)
        .property("name", "str", "Name of the metric.",
                  [](const Args &a) { return stored(a[0], kName); })
        .property("value", "Union[float, int]", "Value of the metric.",
                  [](const Args &a) { return stored(a[0], kValue); })
        .property("unit", "Optional[str]", "Unit of the metric.",
                  [](const Args &a) { return stored(a[0], kUnit); })
        .property("description", "Optional[str]", "Description of the metric.",
                  [](const Args &a) { return stored(a[0], kDescription); })
        .method("__str__", {{self}, "str"}, to_str)
        .repr_from_str()
        .method("to_dict", {{self}, "Dict[str, Union[str, float, int, None]]"}, to_dict,
                "Method for converting a MetricObject into a JSON-friendly dictionary.");
    nb::object result = cls.build();
    // Set only after build, so the fast paths stay off until the class fully exists.
    metric_class = result.ptr();
    // Compared by identity with the class dict's __init__ in direct_construction.
    metric_init = cls.function("__init__").ptr();
    for (Field &f : fields) {
        f.property_name = core::intern(f.property);
        f.attribute_name = core::intern(f.attribute);
        // The class's own property object. read() uses the fast path only while the lookup on the
        // instance's class still returns this.
        f.descriptor = core::keep(cls.member(f.property));
    }
    // An extra held reference keeps the raw metric_class pointer valid for as long as the module
    // lives.
    core::keep(nb::borrow(result));
    return result;
}

// `roi` is gated as an optional tuple but get_data never reads it. SCALAR_MEASURE_TYPE is the
// built MetricObject class.
nb::object metric_provider_class(const core::Module &mod, nb::handle metric_type) {
    core::ClassBuilder cls(mod, "_MetricObjectProvider", {});
    cls.attr("SCALAR_MEASURE_TYPE", metric_type)
        .method("_get_data",
                {{{"self"},
                  {"data", "dict", Gate::Dict},
                  {"roi", "Optional[Tuple[int, int]]", Gate::Tuple, true}},
                 "MetricInterface",
                 true},
                get_data, kGetDataDoc);
    return cls.build();
}

}  // namespace velmora::scalar_measure
