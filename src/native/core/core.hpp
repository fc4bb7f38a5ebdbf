// The binding layer shared by every native module of velmora_types.
//
// It makes native classes look like hand-written Python classes: functions that
// bind like Python functions (vectorcall, descriptor binding, __doc__,
// __annotations__, __signature__), the compiled-Python argument messages,
// exact-type gates, classes created by their metaclass from a namespace, and a
// native generator type with the full generator protocol.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::core {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Errors

// Set a Python exception and unwind to the nearest native entry point (the
// Function or Generator type), which hands it to the interpreter.
[[noreturn]] void raise(PyObject *exc_type, const char *fmt, ...);
[[noreturn]] void raise_str(PyObject *exc_type, const std::string &message);
// Unwind with the Python error that is already set.
[[noreturn]] void raise_current();
// Convert the C++ exception being handled into a Python error (call from a catch(...)).
void translate_current_exception() noexcept;

// ---------------------------------------------------------------------------
// Messages

// The C-level type name of obj: "numpy.str_", "NoneType", "collections.OrderedDict".
const char *tp_name(nb::handle obj);
// type(obj).__name__: "int64", "str".
std::string short_name(nb::handle obj);
// str(obj) / repr(obj) as std::string.
std::string str_of(nb::handle obj);
std::string repr_of(nb::handle obj);

// ---------------------------------------------------------------------------
// Names and cached objects

// An interned str, created once per process and kept alive for good.
nb::handle intern(const char *name);

// An interned name looked up once per call site: get_attr(obj, VELMORA_NAME("_value")).
#define VELMORA_NAME(text)                                                  \
    ([]() -> ::nanobind::handle {                                           \
        static ::nanobind::handle cached = ::velmora::core::intern(text);   \
        return cached;                                                      \
    }())

// Keeps obj alive for the life of the process. Function-local statics must hold
// handles made by keep(), never an nb::object: a static nb::object is released
// by the C++ runtime after the interpreter has gone, which aborts the process.
inline nb::handle keep(nb::object obj) { return obj.release(); }

// ---------------------------------------------------------------------------
// Functions

// How a parameter is checked after binding.
enum class Gate : unsigned char {
    Any,    // not examined
    Str,    // exactly str
    Int,    // exactly int
    Dict,   // exactly dict
    List,   // exactly list
    Tuple,  // exactly tuple
    Slice,  // exactly slice
    Real,   // converted with float(): the function receives a Python float
};

struct Param {
    const char *name;
    const char *annotation = nullptr;  // the annotation text; nullptr for none
    Gate gate = Gate::Any;
    bool or_none = false;              // with a type gate: None passes too
};

// What a function checks on its own result.
enum class ReturnCheck : unsigned char {
    Any,
    Str,  // exactly str or None, else TypeError "Expected unicode, got ..."
    Int,  // exactly int or None, else TypeError "Expected int, got ..."
};

struct Signature {
    std::vector<Param> params;          // methods list the instance (or class) first
    const char *returns = nullptr;      // return annotation text
    bool var_kwargs = false;            // collects further keywords in a dict ("kwargs")
};

// The arguments of one call, bound to the parameters in order (borrowed).
class Args {
public:
    Args(PyObject *const *items, size_t count, PyObject *kwargs)
        : items_(items), count_(count), kwargs_(kwargs) {}
    nb::handle operator[](size_t i) const { return items_[i]; }
    size_t size() const { return count_; }
    // The extra keywords of a function with var_kwargs (a dict), else a null handle.
    nb::handle kwargs() const { return kwargs_; }

private:
    PyObject *const *items_;
    size_t count_;
    PyObject *kwargs_;
};

using Impl = std::function<nb::object(const Args &)>;

struct FunctionDef {
    std::string name;                   // bare name: "__init__"
    std::string qualname;               // "MetricObject.__init__"
    const char *doc = nullptr;
    Signature signature;
    Impl impl;
    ReturnCheck return_check = ReturnCheck::Any;
};

// result itself when it passes check, else TypeError "Expected unicode, got int".
nb::object checked_return(ReturnCheck check, nb::object result);

// A new Python-visible function of the given module ("velmora_types.x").
nb::object make_function(nb::handle module_name, FunctionDef def);

// The return check that the Overview's convention derives from an annotation:
// "str"/"Optional[str]" -> Str, "int"/"Optional[int]" -> Int, else Any.
ReturnCheck return_check_for(const char *annotation);

// ---------------------------------------------------------------------------
// Generators

// The body of a native generator: one step per item. The Generator type keeps
// the protocol (running flag, finished state, send/throw/close rules).
class GeneratorBody {
public:
    virtual ~GeneratorBody() = default;
    // The next item, given the value sent in (None for next()). Return a null
    // object (with no Python error set) when exhausted; raise to fail.
    virtual nb::object next(nb::handle sent) = 0;
    // An exception thrown in at the point of suspension. Return an item to go
    // on; the default lets it escape, which finishes the generator.
    virtual nb::object thrown(nb::handle exc);
    // close() while suspended. Default: nothing to release.
    virtual void close() {}
    // Objects held by the body, for the cycle collector.
    virtual int traverse(visitproc, void *) { return 0; }
};

// A new generator object driving body.
nb::object make_generator(std::unique_ptr<GeneratorBody> body);

// A generator that yields every item of iterable; when the iterable is itself a
// generator, send(), throw() and close() are passed on to it (like `yield from`).
nb::object delegating_generator(nb::handle iterable);

// ---------------------------------------------------------------------------
// Modules and classes

class Module {
public:
    explicit Module(nb::module_ m);

    const nb::module_ &module() const { return m_; }
    // "velmora_types.scalar_measure"
    nb::handle name() const { return name_; }

    // Bind names of a standard-library module as module attributes, in order.
    void bind_from(const char *module, std::initializer_list<const char *> names);
    // Bind names of a sibling module of the package ("interfaces"), in order.
    void bind_from_sibling(const char *sibling, std::initializer_list<const char *> names);
    // Bind a whole module under a name: bind_module("np", "numpy").
    void bind_module(const char *attr, const char *module);
    // A module attribute.
    nb::object get(const char *name) const;
    void add(const char *name, nb::handle value);

private:
    nb::module_ m_;
    nb::object name_;
};

class ClassBuilder {
public:
    ClassBuilder(const Module &mod, const char *name, std::initializer_list<nb::handle> bases);

    ClassBuilder &doc(const char *text);
    // A plain method; its signature lists the instance first.
    ClassBuilder &method(const char *name, Signature sig, Impl impl, const char *doc = nullptr);
    // Wrapped in staticmethod; its signature has no instance.
    ClassBuilder &static_method(const char *name, Signature sig, Impl impl, const char *doc = nullptr);
    // Wrapped in classmethod; its signature lists the class first.
    ClassBuilder &class_method(const char *name, Signature sig, Impl impl, const char *doc = nullptr);
    // A read-only builtin property over a getter taking the instance. The return
    // check follows return_check_for(returns).
    ClassBuilder &property(const char *name, const char *returns, const char *doc, Impl getter);
    ClassBuilder &attr(const char *name, nb::handle value);
    // __repr__ returning the instance's own __str__() (looked up on the instance,
    // so a subclass's override serves both), annotated "str".
    ClassBuilder &repr_from_str();
    // Makes the return annotation of a member added so far the object itself (a
    // class, as an annotation evaluated when the class is defined would be)
    // instead of its text.
    ClassBuilder &return_annotation(const char *name, nb::handle annotation);

    // The class made by the most derived metaclass of the bases from the namespace.
    nb::object build();
    // build(), then passed through dataclasses.dataclass with its default options.
    nb::object build_dataclass();

    // The function object of a member added so far (for reuse inside the module).
    nb::object function(const char *name) const;
    // The namespace entry of a member added so far (a property object, say).
    nb::object member(const char *name) const;

private:
    nb::object make(const char *name, Signature sig, Impl impl, const char *doc,
                    ReturnCheck check = ReturnCheck::Any);

    nb::object module_name_;
    std::string name_;
    nb::tuple bases_;
    nb::dict ns_;
    nb::dict functions_;
};

// The most derived metaclass of bases (TypeError on a conflict, as type() gives).
nb::object most_derived_metaclass(nb::handle bases);

// `a, b = obj` as compiled Python does it: the items of a tuple or list, or of
// any iterable; ValueError "too many values to unpack (expected 2)" or "need
// more than 1 value to unpack" when there are not exactly two.
std::pair<nb::object, nb::object> unpack_pair(nb::handle obj);

// isinstance(obj, cls).
bool is_instance(nb::handle obj, nb::handle cls);

// bool(obj).
inline bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        raise_current();
    return r != 0;
}

// a <op> b for a rich comparison op (Py_LT, Py_EQ, ...), as a bool.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        raise_current();
    return r != 0;
}

// The new reference a C-API call returned; its error raised when it is null.
inline nb::object checked(PyObject *result) {
    if (!result)
        raise_current();
    return nb::steal(result);
}

// A time base as a Fraction: a `fraction_type` instance unchanged, a tuple or list
// of two ints converted; TypeError "`time_base` is expected to be of type
// (Fraction or tuple), got (list)." or ValueError "`time_base` tuple is expected
// to hold a pair of integers." otherwise.
nb::object time_base_fraction(nb::handle time_base, nb::handle fraction_type);

// The providers' check of a dictionary form: every abstract member of interface
// is a key of data, else ValueError "The input is missing keys required by
// PoseInterface: frozenset({'valid_times'})" (the interface's name, then the
// set difference as the interpreter prints it).
void require_interface_keys(nb::handle interface, nb::handle data);

// Attribute helpers; name is an interned str (VELMORA_NAME) on hot paths.
inline nb::object get_attr(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r)
        raise_current();
    return nb::steal(r);
}
inline void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0)
        raise_current();
}
inline nb::object get_attr(nb::handle obj, const char *name) { return get_attr(obj, intern(name)); }
inline void set_attr(nb::handle obj, const char *name, nb::handle value) { set_attr(obj, intern(name), value); }

// Readies the native types of this extension module (called by Module).
void init_types();

}  // namespace velmora::core
