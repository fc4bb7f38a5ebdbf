// MetricObject and _MetricObjectProvider.
#include "scalar_measure/scalar_measure.hpp"

namespace velmora::scalar_measure {

using core::Args;
using core::Gate;
using core::get_attr;
using core::intern;

namespace {

nb::object init(const Args &a) {
    nb::handle self = a[0], value = a[2];
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
        core::raise(PyExc_TypeError, "Metric's `value` is expected to be a number (int or float), got (%s) instead.",
                    core::short_name(value).c_str());
    core::set_attr(self, "_name", a[1]);
    core::set_attr(self, "_value", value);
    core::set_attr(self, "_unit", a[3]);
    core::set_attr(self, "_description", a[4]);
    return nb::none();
}

nb::object format(nb::handle value, const char *spec) {
    PyObject *r = PyObject_Format(value.ptr(), nb::str(spec).ptr());
    if (!r)
        core::raise_current();
    return nb::steal(r);
}

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        core::raise_current();
    return r != 0;
}

nb::object to_str(const Args &a) {
    nb::handle self = a[0];
    nb::object description = get_attr(self, "description");
    nb::object label = truthy(description) ? description : get_attr(self, "name");
    nb::object unit = get_attr(self, "unit");
    nb::object value = get_attr(self, "value");
    nb::object value_text = format(value, PyFloat_Check(value.ptr()) ? ".2f" : "");
    nb::object unit_text = truthy(unit) ? format(unit, "") : nb::str("");
    PyObject *type_name = PyType_GetName(Py_TYPE(self.ptr()));
    if (!type_name)
        core::raise_current();
    nb::object owned_name = nb::steal(type_name);
    PyObject *r = PyUnicode_FromFormat("%U(%U: %U%U)", type_name, format(label, "").ptr(), value_text.ptr(),
                                       unit_text.ptr());
    if (!r)
        core::raise_current();
    return nb::steal(r);
}

nb::object to_repr(const Args &a) { return get_attr(a[0], "__str__")(); }

nb::object to_dict(const Args &a) {
    nb::handle self = a[0];
    nb::dict d;
    for (const char *key : {"name", "value", "unit", "description"})
        d[intern(key)] = get_attr(self, key);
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

nb::object get_data(const Args &a) {
    nb::handle self = a[0], data = a[1];
    static const char *const keys[] = {"name", "value", "unit", "description"};
    bool complete = true;
    for (const char *key : keys) {
        int r = PyDict_Contains(data.ptr(), intern(key).ptr());
        if (r < 0)
            core::raise_current();
        complete = complete && r;
    }
    if (!complete) {
        static nb::handle required = core::keep([] {
            nb::object s = nb::steal(PySet_New(nullptr));
            for (const char *key : keys)
                PySet_Add(s.ptr(), intern(key).ptr());
            return s;
        }());
        nb::object keys_view = data.attr("keys")();
        PyObject *missing = PyNumber_Subtract(required.ptr(), keys_view.ptr());
        if (!missing)
            core::raise_current();
        nb::object owned = nb::steal(missing);
        core::raise_str(PyExc_ValueError, "The input is missing required keys: " + core::str_of(missing));
    }
    nb::object type = get_attr(self, "SCALAR_MEASURE_TYPE");
    nb::object kwargs = nb::steal(PyDict_Copy(data.ptr()));
    if (!kwargs.is_valid())
        core::raise_current();
    nb::object empty = nb::steal(PyTuple_New(0));
    PyObject *r = PyObject_Call(type.ptr(), empty.ptr(), kwargs.ptr());
    if (!r)
        core::raise_current();
    return nb::steal(r);
}

nb::object property_of(nb::handle self, const char *attr) { return get_attr(self, attr); }

}  // namespace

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
        .property("name", "str", "Name of the metric.", [](const Args &a) { return property_of(a[0], "_name"); })
        .property("value", "Union[float, int]", "Value of the metric.",
                  [](const Args &a) { return property_of(a[0], "_value"); })
        .property("unit", "Optional[str]", "Unit of the metric.",
                  [](const Args &a) { return property_of(a[0], "_unit"); })
        .property("description", "Optional[str]", "Description of the metric.",
                  [](const Args &a) { return property_of(a[0], "_description"); })
        .method("__str__", {{self}, "str"}, to_str)
        .method("__repr__", {{self}, "str"}, to_repr)
        .method("to_dict", {{self}, "Dict[str, Union[str, float, int, None]]"}, to_dict,
                "Method for converting a MetricObject into a JSON-friendly dictionary.");
    return cls.build();
}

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
