// The Function type: a native callable that binds and documents itself like a
// Python function, with the compiled-Python argument messages.
#include "core/core.hpp"

#include <cstring>

namespace velmora::core {

namespace {

// Defines a native function object whose calls go through vectorcall. `bind` matches positional
// and keyword arguments to the FunctionDef's parameters, converts Real parameters to float and
// checks exact-type gates; the def's `impl` then runs on an Args view, and `check_return` checks
// the result against the declared return kind. `make_function` builds an instance that owns a heap
// FunctionDef and caches interned parameter names for fast keyword matching, and
// `init_function_type` must have run first. Getters expose name, qualname, module and doc, and
// build `__annotations__` and `__signature__` lazily on first access. The type is a method
// descriptor, so it binds to instances like a Python function.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Owned by this object and deleted in `function_dealloc`.
    FunctionDef *def;
    PyObject *module;       // str
    PyObject *name;         // str
    PyObject *qualname;     // str
    PyObject *doc;          // str or None
    PyObject *annotations;  // dict, made on first use
    PyObject *signature;    // inspect.Signature, made on first use
    // Same order as `def->signature.params`; interned so that `bind` can match most keywords by
    // identity before comparing text.
    PyObject *param_names;  // tuple of interned str, for keyword matching
};

// Only the header is set here; `init_function_type` fills in the rest.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void set_arity_error(const FunctionDef &def, Py_ssize_t given) {
    // `count` is the number of declared parameters, not counting `**kwargs`. For example, a
    // two-parameter function called with one argument reports "takes exactly 2 positional
    // arguments (1 given)".
    Py_ssize_t count = static_cast<Py_ssize_t>(def.signature.params.size());
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 def.name.c_str(), "exactly", count, count == 1 ? "" : "s", given);
}

// Names used in the type-mismatch message; each case must stay paired with the same case in
// `gate_type`.
const char *gate_type_name(Gate gate) {
    switch (gate) {
        case Gate::Str: return "str";
        case Gate::Int: return "int";
        case Gate::Dict: return "dict";
        case Gate::List: return "list";
        case Gate::Tuple: return "tuple";
        case Gate::Slice: return "slice";
        default: return "";
    }
}

// The exact type each gate requires. Real and any other unlisted gate return null, which the type
// check in `bind` skips; Real is handled by conversion instead.
PyTypeObject *gate_type(Gate gate) {
    switch (gate) {
        case Gate::Str: return &PyUnicode_Type;
        case Gate::Int: return &PyLong_Type;
        case Gate::Dict: return &PyDict_Type;
        case Gate::List: return &PyList_Type;
        case Gate::Tuple: return &PyTuple_Type;
        case Gate::Slice: return &PySlice_Type;
        default: return nullptr;
    }
}

// `a` is an interned parameter name. Identity is tried first, then a text comparison that applies
// only when `b` is a str, so a non-str keyword never matches.
bool same_name(PyObject *a, PyObject *b) {
    return a == b || (PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0);
}

// Up to this many parameters, or keywords, fit the stack arrays in `bind`; more switch to heap
// vectors.
constexpr size_t kInlineArgs = 12;

// Bound arguments of one call: borrowed references plus the few it owns
// (converted reals, the **kwargs dict).
struct Bound {
    // `items` points into this array or into `heap_items`, so it is valid only in the Bound it was
    // filled in.
    PyObject *inline_items[kInlineArgs];
    std::vector<PyObject *> heap_items;
    PyObject **items = inline_items;
    // Keeps converted floats alive until the call returns, while `items` holds borrowed pointers
    // to them.
    std::vector<nb::object> owned;
    // Created only when the signature takes `**kwargs`, and it receives the keywords that match no
    // parameter.
    nb::object kwargs;
};

// Binds (args, nargs, kwnames) to the parameters; false with a Python error set.
bool bind(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Bound &out) {
    const FunctionDef &def = *f->def;
    const auto &params = def.signature.params;
    Py_ssize_t n = static_cast<Py_ssize_t>(params.size());
    // More parameters than the inline capacity: storage is switched to the heap before any slot is
    // written.
    if (static_cast<size_t>(n) > kInlineArgs) {
        out.heap_items.assign(static_cast<size_t>(n), nullptr);
        out.items = out.heap_items.data();
    }
    // The keyword values sit in `args` right after the `nargs` positionals, in the order of
    // `kwnames`.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (def.signature.var_kwargs) {
        out.kwargs = nb::steal(PyDict_New());
        if (!out.kwargs.is_valid())
            return false;
    }
    // Too many positionals always fails. Too few fails here only when no keywords were passed,
    // since keywords may supply the rest. With 3 parameters, `f(1)` reports 1 given here, while
    // `f(1, c=3)` passes and fails later in the keyword loop.
    if (nargs > n || (nkw == 0 && nargs != n)) {
        set_arity_error(def, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out.items[i] = args[i];
    if (nkw > 0) {
        PyObject *const *kwvalues = args + nargs;
        // The keyword-only tail first, in parameter order: the first missing
        // parameter reports its own index as the given count.
        char used_inline[kInlineArgs] = {};
        std::vector<char> used_heap;
        char *used = used_inline;
        if (static_cast<size_t>(nkw) > kInlineArgs) {
            used_heap.assign(static_cast<size_t>(nkw), 0);
            used = used_heap.data();
        }
        // Each parameter not filled positionally must come from a keyword. With parameters (a, b,
        // c), `f(1, c=3)` finds no value for b at index 1 and reports "1 given".
        for (Py_ssize_t i = nargs; i < n; ++i) {
            PyObject *pname = PyTuple_GET_ITEM(f->param_names, i);
            PyObject *value = nullptr;
            // First pass is by identity, which succeeds when the caller's keyword string is the
            // same interned object.
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                if (!used[k] && PyTuple_GET_ITEM(kwnames, k) == pname) {
                    value = kwvalues[k];
                    used[k] = 1;
                    break;
                }
            }
            if (!value) {
                // Fallback compares text, for keyword names that are equal but are different
                // objects.
                for (Py_ssize_t k = 0; k < nkw; ++k) {
                    if (!used[k] && same_name(pname, PyTuple_GET_ITEM(kwnames, k))) {
                        value = kwvalues[k];
                        used[k] = 1;
                        break;
                    }
                }
            }
            if (!value) {
                set_arity_error(def, i);
                return false;
            }
            out.items[i] = value;
        }
        // Then the keywords left over, in the order they were passed.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (used[k])
                continue;
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // Only leftover keys need this check, because a matched key was equal to a str
            // parameter name.
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name.c_str());
                return false;
            }
            // Only the first `nargs` names can clash, because every later parameter has already
            // taken its keyword in the loop above.
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                if (same_name(PyTuple_GET_ITEM(f->param_names, i), key)) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                                 def.name.c_str(), key);
                    return false;
                }
            }
            if (!def.signature.var_kwargs) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             def.name.c_str(), key);
                return false;
            }
            // Inserted in call order, so `**kwargs` keeps the caller's keyword order.
            if (PyDict_SetItem(out.kwargs.ptr(), key, kwvalues[k]) != 0)
                return false;
        }
    }
    // Real-number conversions, then the exact-type gates, in parameter order.
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Real parameters take anything `PyFloat_AsDouble` accepts and are replaced by an exact
        // float; for example, 3 becomes 3.0. An exact float is kept as it is.
        if (params[i].gate != Gate::Real || PyFloat_CheckExact(out.items[i]))
            continue;
        double value = PyFloat_AsDouble(out.items[i]);
        // -1.0 is also a legitimate value, so only an error set alongside it means failure.
        if (value == -1.0 && PyErr_Occurred())
            return false;
        PyObject *converted = PyFloat_FromDouble(value);
        if (!converted)
            return false;
        out.owned.push_back(nb::steal(converted));
        out.items[i] = converted;
    }
    // Runs after conversion so every slot is final. The type must match exactly and subclasses are
    // refused; None passes only where `or_none` is set.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param &p = params[i];
        PyTypeObject *expected = gate_type(p.gate);
        if (!expected)
            continue;
        PyObject *value = out.items[i];
        if (Py_TYPE(value) == expected || (p.or_none && value == Py_None))
            continue;
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     p.name, gate_type_name(p.gate), Py_TYPE(value)->tp_name);
        return false;
    }
    return true;
}

// Takes ownership of `result`. Null and None pass through, so either check allows an Optional
// return. The type test is exact, so a bool fails the Int check. On a mismatch the result is
// dropped and null is returned with TypeError set.
PyObject *check_return(ReturnCheck check, PyObject *result) {
    if (!result || check == ReturnCheck::Any || result == Py_None)
        return result;
    bool str = check == ReturnCheck::Str;
    if (Py_TYPE(result) == (str ? &PyUnicode_Type : &PyLong_Type))
        return result;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", str ? "unicode" : "int", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
}

// A binding failure returns with its error at once, and C++ exceptions from the impl are turned
// into a Python error. An impl that returns a null object with no error set is treated as having
// returned None.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Bound bound;
    if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound))
        return nullptr;
    PyObject *result = nullptr;
    try {
        // Args sees the parameter slots and the kwargs dict by pointer, so `bound` must outlive
        // the impl call, as it does here.
        Args call(bound.items, f->def->signature.params.size(), bound.kwargs.ptr());
        result = f->def->impl(call).release().ptr();
        if (!result && !PyErr_Occurred())
            result = Py_NewRef(Py_None);
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
    return check_return(f->def->return_check, result);
}

// Like a Python function: accessed on a class (obj null or None) it returns itself, and on an
// instance it returns a bound method.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Untracked before any field is cleared so the collector does not visit a half-destroyed object;
// the owned FunctionDef is deleted here too.
void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->param_names);
    delete f->def;
    f->def = nullptr;
    PyObject_GC_Del(self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    return 0;
}

// Clears only the two lazily built caches; the getters rebuild them on the next access.
int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    return 0;
}

PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Built once from the def's annotation texts, keyed by parameter name plus "return". Later
// accesses return the same dict, so changes made to it persist, and `make_signature` sees them.
PyObject *get_annotations(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->annotations) {
        PyObject *d = PyDict_New();
        if (!d)
            return nullptr;
        const Signature &sig = f->def->signature;
        for (const Param &p : sig.params) {
            // Parameters without annotation text are left out of the dict, so the signature shows
            // them unannotated.
            if (!p.annotation)
                continue;
            PyObject *text = PyUnicode_FromString(p.annotation);
            if (!text || PyDict_SetItemString(d, p.name, text) != 0) {
                Py_XDECREF(text);
                Py_DECREF(d);
                return nullptr;
            }
            Py_DECREF(text);
        }
        if (sig.returns) {
            PyObject *text = PyUnicode_FromString(sig.returns);
            if (!text || PyDict_SetItemString(d, "return", text) != 0) {
                Py_XDECREF(text);
                Py_DECREF(d);
                return nullptr;
            }
            Py_DECREF(text);
        }
        f->annotations = d;
    }
    return Py_NewRef(f->annotations);
}

PyObject *get_annotations(PyObject *self, void *);

// The signature, with the annotations as __annotations__ holds them now (a
// module may replace an annotation text by the object it names).
PyObject *make_signature(FunctionObject *f) {
    // Every parameter is POSITIONAL_OR_KEYWORD, and a VAR_KEYWORD named kwargs is appended when
    // the def takes `**kwargs`. Names absent from the annotations dict get `Parameter.empty`.
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::object empty = parameter.attr("empty");
        nb::object positional = parameter.attr("POSITIONAL_OR_KEYWORD");
        PyObject *annotations_ptr = get_annotations(reinterpret_cast<PyObject *>(f), nullptr);
        if (!annotations_ptr)
            raise_current();
        nb::dict annotations = nb::steal<nb::dict>(annotations_ptr);
        auto annotation_of = [&](const char *name) -> nb::object {
            // Borrowed reference; null means no annotation under that name.
            PyObject *value = PyDict_GetItemString(annotations.ptr(), name);
            return value ? nb::borrow(value) : empty;
        };
        const Signature &sig = f->def->signature;
        nb::list params;
        for (const Param &p : sig.params)
            params.append(parameter(nb::str(p.name), positional, nb::arg("annotation") = annotation_of(p.name)));
        if (sig.var_kwargs)
            params.append(parameter(nb::str("kwargs"), parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params, nb::arg("return_annotation") = annotation_of("return"))
            .release()
            .ptr();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// Cached after the first successful build; a failed build leaves the field null, so the next
// access tries again.
PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->signature) {
        f->signature = make_signature(f);
        if (!f->signature)
            return nullptr;
    }
    return Py_NewRef(f->signature);
}

// Getters return a new reference and rely on the field being non-null. `make_function` and the
// setters below keep name, qualname, module and doc non-null.
#define VELMORA_GETTER(field)                                                  \
    [](PyObject *self, void *) -> PyObject * {                                 \
        return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->field);    \
    }

// Deletion (value null) and non-str values are refused, so qualname stays a str for repr and
// pickling.
int set_qualname(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_SETREF(f->qualname, Py_NewRef(value));
    return 0;
}

// Deleting `__doc__` stores None, keeping the field non-null.
int set_doc(PyObject *self, PyObject *value, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_SETREF(f->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

// Only `__qualname__` and `__doc__` have setters; assigning any other of these attributes fails.
PyGetSetDef function_getset[] = {
    {"__name__", VELMORA_GETTER(name), nullptr, nullptr, nullptr},
    {"__qualname__", VELMORA_GETTER(qualname), set_qualname, nullptr, nullptr},
    {"__module__", VELMORA_GETTER(module), nullptr, nullptr, nullptr},
    {"__doc__", VELMORA_GETTER(doc), set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference: the qualified name, found again in __module__.
PyObject *function_reduce(PyObject *self, PyObject *) {
    // A function that cannot be found under this qualname in its module cannot be pickled.
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Applies the same return check as vectorcall for callers in C++, raising a C++ exception instead
// of returning null.
nb::object checked_return(ReturnCheck check, nb::object result) {
    PyObject *r = check_return(check, result.release().ptr());
    if (!r)
        raise_current();
    return nb::steal(r);
}

// Only the exact texts "str" and "int", or their Optional forms, select a check. Any other text,
// such as "bool" or "Optional[str] " with a trailing space, means no check.
ReturnCheck return_check_for(const char *annotation) {
    if (!annotation)
        return ReturnCheck::Any;
    if (!std::strcmp(annotation, "str") || !std::strcmp(annotation, "Optional[str]"))
        return ReturnCheck::Str;
    if (!std::strcmp(annotation, "int") || !std::strcmp(annotation, "Optional[int]"))
        return ReturnCheck::Int;
    return ReturnCheck::Any;
}

// All fields are nulled and the object is wrapped in `result` before any step that can throw. A
// later failure therefore releases it through `function_dealloc` with only the fields set so far.
nb::object make_function(nb::handle module_name, FunctionDef def) {
    init_types();
    auto *f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f)
        raise_current();
    f->vectorcall = function_vectorcall;
    f->def = nullptr;
    f->module = Py_NewRef(module_name.ptr());
    f->name = f->qualname = f->doc = f->annotations = f->signature = f->param_names = nullptr;
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(f));
    f->def = new FunctionDef(std::move(def));
    f->name = Py_NewRef(intern(f->def->name.c_str()).ptr());
    f->qualname = PyUnicode_FromString(f->def->qualname.c_str());
    f->doc = f->def->doc ? PyUnicode_FromString(f->def->doc) : Py_NewRef(Py_None);
    const auto &params = f->def->signature.params;
    f->param_names = PyTuple_New(static_cast<Py_ssize_t>(params.size()));
    // `intern` raises rather than returning null, so only these three allocations need checking;
    // the tuple's slots start null and are filled below.
    if (!f->qualname || !f->doc || !f->param_names)
        raise_current();
    for (size_t i = 0; i < params.size(); ++i)
        PyTuple_SET_ITEM(f->param_names, i, Py_NewRef(intern(params[i].name).ptr()));
    // Tracked only once every field is valid, so the collector never traverses a partly built
    // object.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return result;
}

// Idempotent: the ready flag set by `PyType_Ready` makes later calls return at once.
void init_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY)
        return;
    FunctionType.tp_name = "function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Calls made with an args tuple and kwargs dict are also routed through the vectorcall slot.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_methods = function_methods;
    if (PyType_Ready(&FunctionType) != 0)
        raise_current();
}

}  // namespace velmora::core
