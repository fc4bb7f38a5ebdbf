// Errors, messages and interned names.
#include "core/core.hpp"

#include <cstdarg>
#include <new>
#include <unordered_map>

namespace velmora::core {

// Converts between Python errors and C++ exceptions, and supplies small text helpers. The raise
// functions set the Python error indicator and then throw `nb::python_error`, so the C++ stack
// unwinds to a boundary. There `translate_current_exception` sets the indicator again from
// whatever was caught. The text helpers return owned `std::string` copies, and `intern` caches
// interned str objects by their text for the life of the process.
void raise(PyObject *exc_type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(exc_type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

void raise_str(PyObject *exc_type, const std::string &message) {
    PyErr_SetString(exc_type, message.c_str());
    throw nb::python_error();
}

// Called after a C API call has reported failure; if that call set no error, a SystemError is set
// so the thrown python_error still carries an exception.
void raise_current() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

// Maps nanobind's builtin exception kinds to the Python classes of the same meaning; any kind not
// listed becomes RuntimeError.
static PyObject *builtin_exception_type(nb::exception_type t) {
    switch (t) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

// Must be called from inside a catch block, because the bare throw rethrows the exception being
// handled. The more specific handlers come before `std::exception` so they are matched first, and
// `bad_alloc` becomes MemoryError rather than RuntimeError.
void translate_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        // `restore` puts the saved Python exception back into the error indicator.
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyErr_SetString(builtin_exception_type(e.type()), e.what());
    } catch (const nb::cast_error &) {
        PyErr_SetString(PyExc_TypeError, "unable to convert a value to the expected type");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown native exception");
    }
}

const char *tp_name(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string short_name(nb::handle obj) {
    // `PyType_GetName` returns a new reference to the type's `__name__`, which is stolen below so
    // it is released on every path.
    PyObject *name = PyType_GetName(Py_TYPE(obj.ptr()));
    if (!name)
        raise_current();
    nb::object owned = nb::steal(name);
    const char *text = PyUnicode_AsUTF8(name);
    if (!text)
        raise_current();
    return text;
}

// Takes ownership of `s`, a new reference from `PyObject_Str` or `PyObject_Repr`; a null `s` means
// that call failed. The size is passed on so embedded NUL characters are kept in the copy.
static std::string text_of(PyObject *s) {
    if (!s)
        raise_current();
    nb::object owned = nb::steal(s);
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(s, &size);
    if (!text)
        raise_current();
    return std::string(text, static_cast<size_t>(size));
}

std::string str_of(nb::handle obj) { return text_of(PyObject_Str(obj.ptr())); }
std::string repr_of(nb::handle obj) { return text_of(PyObject_Repr(obj.ptr())); }

nb::handle intern(const char *name) {
    // Keyed by the text, so the same name from different call sites shares one object.
    static std::unordered_map<std::string, PyObject *> table;
    auto found = table.find(name);
    if (found != table.end())
        return found->second;
    PyObject *s = PyUnicode_InternFromString(name);
    if (!s)
        raise_current();
    table.emplace(name, s);  // kept for the life of the process
    return s;
}

}  // namespace velmora::core
