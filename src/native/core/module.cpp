// Modules and classes: attribute binding, and classes made by their metaclass.
#include "core/core.hpp"

namespace velmora::core {

void init_function_type();
void init_generator_type();

void init_types() {
    init_function_type();
    init_generator_type();
}

// Sets up the function and generator types before anything is bound, and keeps the module's
// `__name__` so that `bind_from_sibling` can derive the package from it.
Module::Module(nb::module_ m) : m_(std::move(m)) {
    init_types();
    name_ = m_.attr("__name__");
}

void Module::bind_from(const char *module, std::initializer_list<const char *> names) {
    nb::module_ source = nb::module_::import_(module);
    for (const char *name : names)
        m_.attr(name) = source.attr(name);
}

// The package is everything before the last dot of this module's name: for "velmora.core.values"
// and sibling "unpack" the import is "velmora.core.unpack". A name with no dot makes rfind return
// npos, so substr keeps the whole name and the sibling is looked up beneath it.
void Module::bind_from_sibling(const char *sibling, std::initializer_list<const char *> names) {
    std::string package = str_of(name_);
    package = package.substr(0, package.rfind('.'));
    bind_from((package + "." + sibling).c_str(), names);
}

void Module::bind_module(const char *attr, const char *module) {
    m_.attr(attr) = nb::module_::import_(module);
}

nb::object Module::get(const char *name) const { return m_.attr(name); }

void Module::add(const char *name, nb::handle value) { m_.attr(name) = value; }

// Picks the metaclass a class statement would use. It starts from type and goes through each
// base's metaclass: one the winner already derives from is skipped, and one deriving from the
// winner replaces it. Any other metaclass raises TypeError. With no bases the result is type.
nb::object most_derived_metaclass(nb::handle bases) {
    nb::object winner = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    for (nb::handle base : nb::borrow<nb::tuple>(bases)) {
        nb::handle meta = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(winner.ptr()), reinterpret_cast<PyTypeObject *>(meta.ptr())))
            continue;
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(meta.ptr()), reinterpret_cast<PyTypeObject *>(winner.ptr()))) {
            winner = nb::borrow(meta);
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the metaclasses of all its bases");
    }
    return winner;
}

// Seeds the namespace with `__module__` and `__qualname__` before any member is added, so the
// metaclass sees them in `build()`. The qualname is the bare name, so the class reads as top
// level.
ClassBuilder::ClassBuilder(const Module &mod, const char *name, std::initializer_list<nb::handle> bases)
    : module_name_(nb::borrow(mod.name())), name_(name) {
    nb::list items;
    for (nb::handle b : bases)
        items.append(b);
    bases_ = nb::tuple(items);
    ns_["__module__"] = module_name_;
    ns_["__qualname__"] = nb::str(name);
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    ns_["__doc__"] = nb::str(text);
    return *this;
}

// Every member function passes through here. Its qualname becomes Class.member, and it is recorded
// in `functions_` under its name, so `function()` and `return_annotation()` still reach the plain
// function when the namespace holds a staticmethod, classmethod or property wrapping it. A
// repeated name replaces the earlier entry.
nb::object ClassBuilder::make(const char *name, Signature sig, Impl impl, const char *doc, ReturnCheck check) {
    FunctionDef def;
    def.name = name;
    def.qualname = name_ + "." + name;
    def.doc = doc;
    def.signature = std::move(sig);
    def.impl = std::move(impl);
    def.return_check = check;
    nb::object f = make_function(module_name_, std::move(def));
    functions_[name] = f;
    return f;
}

ClassBuilder &ClassBuilder::method(const char *name, Signature sig, Impl impl, const char *doc) {
    ns_[name] = make(name, std::move(sig), std::move(impl), doc);
    return *this;
}

ClassBuilder &ClassBuilder::static_method(const char *name, Signature sig, Impl impl, const char *doc) {
    nb::object f = make(name, std::move(sig), std::move(impl), doc);
    ns_[name] = nb::steal(PyStaticMethod_New(f.ptr()));
    return *this;
}

ClassBuilder &ClassBuilder::class_method(const char *name, Signature sig, Impl impl, const char *doc) {
    nb::object f = make(name, std::move(sig), std::move(impl), doc);
    ns_[name] = nb::steal(PyClassMethod_New(f.ptr()));
    return *this;
}

// Makes a read-only property. The getter takes only self, its result is checked against `returns`,
// fset and fdel are None, and `doc`, when given, also becomes the property's docstring.
ClassBuilder &ClassBuilder::property(const char *name, const char *returns, const char *doc, Impl getter) {
    Signature sig{{{"self"}}, returns};
    nb::object f = make(name, std::move(sig), std::move(getter), doc, return_check_for(returns));
    nb::handle property_type = reinterpret_cast<PyObject *>(&PyProperty_Type);
    ns_[name] = property_type(f, nb::none(), nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

// `__repr__` looks up and calls the instance's own `__str__` on every call.
ClassBuilder &ClassBuilder::repr_from_str() {
    return method("__repr__", {{{"self"}}, "str"},
                  [](const Args &a) { return get_attr(a[0], VELMORA_NAME("__str__"))(); });
}

// Only names that went through `make()` are found here, since `function()` reads `functions_`
// rather than the namespace.
ClassBuilder &ClassBuilder::return_annotation(const char *name, nb::handle annotation) {
    get_attr(function(name), "__annotations__")["return"] = annotation;
    return *this;
}

// Calls the chosen metaclass with (name, bases, namespace), as a class statement does.
nb::object ClassBuilder::build() {
    nb::object meta = most_derived_metaclass(bases_);
    return meta(nb::str(name_.c_str()), bases_, ns_);
}

// The class is fully built first, and then handed to dataclasses.dataclass, whose result is
// returned.
nb::object ClassBuilder::build_dataclass() {
    return nb::module_::import_("dataclasses").attr("dataclass")(build());
}

nb::object ClassBuilder::function(const char *name) const { return functions_[name]; }

nb::object ClassBuilder::member(const char *name) const { return ns_[name]; }

}  // namespace velmora::core
