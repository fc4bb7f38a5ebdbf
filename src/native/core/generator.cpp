// The native generator type: the generator protocol around a GeneratorBody.
#include "core/core.hpp"

namespace velmora::core {

namespace {

// Implements a native generator object that drives a GeneratorBody through the generator protocol:
// next and send call `body.next`, throw calls `body.thrown`, and close calls `body.close`. A
// running flag blocks reentrant calls. The started flag decides whether send may pass a non-None
// value and whether throw reaches the body at all. When a step returns null, the body is deleted
// and the generator is exhausted, and a StopIteration raised inside it is turned into
// RuntimeError. Delegating is a body for `yield from` that forwards each step to an inner
// iterator; `init_generator_type` must run before `make_generator` creates instances.
struct GeneratorObject {
    PyObject_HEAD
    GeneratorBody *body;  // null once finished
    // Set by the first step. Before that, send accepts only None, and throw ends the generator
    // without entering the body.
    bool started;
    // True while a step or close runs, so reentrant next, send, throw or close raise ValueError,
    // and `gen_clear` leaves the body alone.
    bool running;
    // Weak reference list, located through `tp_weaklistoffset`; null until a weak reference is
    // made.
    PyObject *weakrefs;
};

PyTypeObject GeneratorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// `body` is nulled before the delete, so code run by the destructor that re-enters this generator
// finds it finished.
void finish(GeneratorObject *g) {
    GeneratorBody *body = g->body;
    g->body = nullptr;
    delete body;  // may release Python objects
}

// Runs one step of the body; a null result with no error means exhausted.
template <typename Step>
PyObject *run(GeneratorObject *g, Step step) {
    // Reentrancy guard; the flag is cleared again after the step, whether it succeeded or raised.
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    g->running = true;
    g->started = true;
    PyObject *result = nullptr;
    try {
        // `release` hands the new reference to the caller; a null object from the body with no
        // error set means it is exhausted.
        result = step(*g->body).release().ptr();
    } catch (...) {
        translate_current_exception();
    }
    g->running = false;
    // Any null result, with or without an error, ends the generator.
    if (!result) {
        finish(g);
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // As for Python generators, a StopIteration from inside must not end
            // the caller's loop silently.
            PyObject *type, *value, *tb;
            // The inner StopIteration is normalized to an instance and keeps its traceback, so it
            // can be chained onto the RuntimeError raised in its place.
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            if (tb)
                PyException_SetTraceback(value, tb);
            PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
            PyObject *t2, *v2, *tb2;
            PyErr_Fetch(&t2, &v2, &tb2);
            PyErr_NormalizeException(&t2, &v2, &tb2);
            // `SetCause` and `SetContext` each steal a reference, so value gets an extra one here
            // and its original goes to the context.
            PyException_SetCause(v2, Py_NewRef(value));
            PyException_SetContext(v2, value);
            Py_XDECREF(type);
            Py_XDECREF(tb);
            PyErr_Restore(t2, v2, tb2);
        }
    }
    return result;
}

// Once exhausted, returns null with no error set; each caller decides whether that becomes
// StopIteration.
PyObject *send_value(GeneratorObject *g, PyObject *value) {
    if (!g->body)
        return nullptr;  // exhausted: StopIteration
    if (!g->started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    return run(g, [value](GeneratorBody &body) { return body.next(value); });
}

// `tp_iternext` may return null without an error to signal the end, so no StopIteration is set
// here.
PyObject *gen_iternext(PyObject *self) {
    return send_value(reinterpret_cast<GeneratorObject *>(self), Py_None);
}

PyObject *gen_send(PyObject *self, PyObject *value) {
    PyObject *result = send_value(reinterpret_cast<GeneratorObject *>(self), value);
    // send, unlike `tp_iternext`, must raise StopIteration itself when the generator ends.
    if (!result && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return result;
}

// The exception instance described by throw()'s arguments, or null with an error set.
PyObject *make_exception(PyObject *type, PyObject *value, PyObject *tb) {
    // A traceback of None counts as absent.
    if (tb == Py_None)
        tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    // A class is instantiated through normalization, with value as its argument; for example,
    // `throw(ValueError, 'x')` gives `ValueError('x')`, and a null value gives `ValueError()`.
    if (PyExceptionClass_Check(type)) {
        PyObject *t = Py_NewRef(type), *v = Py_XNewRef(value), *b = nullptr;
        PyErr_NormalizeException(&t, &v, &b);
        Py_XDECREF(t);
        Py_XDECREF(b);
        if (!v || PyErr_Occurred()) {
            Py_XDECREF(v);
            return nullptr;
        }
        exc = v;
    } else if (PyExceptionInstance_Check(type)) {
        // An instance plus a separate value is refused, but None as the value is allowed.
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(type);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (tb)
        PyException_SetTraceback(exc, tb);
    return exc;
}

PyObject *gen_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto *g = reinterpret_cast<GeneratorObject *>(self);
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1)
            PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        else
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject *exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc)
        return nullptr;
    nb::object owned = nb::steal(exc);
    // For example, throwing into a fresh generator finishes it, and later next calls report
    // StopIteration.
    if (!g->body || !g->started) {
        // Not suspended anywhere: the exception ends the generator as it is raised.
        if (g->running) {
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            return nullptr;
        }
        finish(g);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        return nullptr;
    }
    // The body receives the instance; a null result means the body ended, which becomes
    // StopIteration unless it raised.
    PyObject *result = run(g, [exc](GeneratorBody &body) { return body.thrown(exc); });
    if (!result && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return result;
}

PyObject *gen_close(PyObject *self, PyObject *) {
    auto *g = reinterpret_cast<GeneratorObject *>(self);
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // Only a started, unfinished body is asked to close. The generator is finished either way, and
    // an error from close then propagates.
    if (g->body && g->started) {
        g->running = true;
        bool ok = true;
        try {
            g->body->close();
        } catch (...) {
            translate_current_exception();
            ok = false;
        }
        g->running = false;
        finish(g);
        if (!ok)
            return nullptr;
    } else {
        finish(g);
    }
    Py_RETURN_NONE;
}

PyObject *gen_iter(PyObject *self) { return Py_NewRef(self); }

// Weak references are cleared first, while the object is still whole, and then `finish` deletes
// the body, which may release Python objects.
void gen_dealloc(PyObject *self) {
    auto *g = reinterpret_cast<GeneratorObject *>(self);
    PyObject_GC_UnTrack(self);
    if (g->weakrefs)
        PyObject_ClearWeakRefs(self);
    finish(g);
    PyObject_GC_Del(self);
}

// Visiting is left to the body, which knows the Python objects it holds; a finished generator
// holds none.
int gen_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *g = reinterpret_cast<GeneratorObject *>(self);
    return g->body ? g->body->traverse(visit, arg) : 0;
}

int gen_clear(PyObject *self) {
    auto *g = reinterpret_cast<GeneratorObject *>(self);
    // A running body is still in use by a step, so it is not deleted.
    if (!g->running)
        finish(g);
    return 0;
}

PyObject *gen_get_running(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<GeneratorObject *>(self)->running);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"gi_running", gen_get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `yield from iterable`.
class Delegating final : public GeneratorBody {
public:
    // The iterable is kept until the first step, when `iter()` is called on it and the iterable is
    // dropped.
    explicit Delegating(nb::object iterable) : iterable_(std::move(iterable)) {}

    nb::object next(nb::handle sent) override {
        if (!iterator_.is_valid()) {
            PyObject *it = PyObject_GetIter(iterable_.ptr());
            if (!it)
                raise_current();
            iterator_ = nb::steal(it);
            iterable_.reset();
        }
        PyObject *item = nullptr;
        // A None value advances through `tp_iternext`; any other value needs the inner iterator to
        // have send, or AttributeError is raised. For example, `yield from` over a list accepts
        // next but fails on `send(1)`.
        if (sent.is_none() || !PyObject_HasAttr(iterator_.ptr(), intern("send").ptr())) {
            if (!sent.is_none())
                raise(PyExc_AttributeError, "'%.200s' object has no attribute 'send'", Py_TYPE(iterator_.ptr())->tp_name);
            item = Py_TYPE(iterator_.ptr())->tp_iternext(iterator_.ptr());
        } else {
            item = PyObject_CallMethodOneArg(iterator_.ptr(), intern("send").ptr(), sent.ptr());
        }
        return finished_or(item);
    }

    // GeneratorExit closes the inner iterator first and is then raised from this body. Other
    // exceptions go to the inner iterator's throw if it has one, and are otherwise raised here.
    nb::object thrown(nb::handle exc) override {
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
            close();
            return GeneratorBody::thrown(exc);
        }
        PyObject *throw_method = PyObject_GetAttr(iterator_.ptr(), intern("throw").ptr());
        if (!throw_method) {
            PyErr_Clear();
            return GeneratorBody::thrown(exc);
        }
        nb::object method = nb::steal(throw_method);
        // throw is called with the instance alone, and its result or its end is handled as for
        // next.
        return finished_or(PyObject_CallOneArg(throw_method, exc.ptr()));
    }

    // Does nothing before the first step, and an inner iterator without close is skipped; an error
    // from close propagates.
    void close() override {
        if (!iterator_.is_valid())
            return;
        PyObject *close_method = PyObject_GetAttr(iterator_.ptr(), intern("close").ptr());
        if (!close_method) {
            PyErr_Clear();
            return;
        }
        nb::object method = nb::steal(close_method);
        PyObject *r = PyObject_CallNoArgs(close_method);
        if (!r)
            raise_current();
        Py_DECREF(r);
    }

    // Before the first step only iterable is set, and after it only iterator; a null one is
    // skipped by `Py_VISIT`.
    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(iterable_.ptr());
        Py_VISIT(iterator_.ptr());
        return 0;
    }

private:
    // An item, or a null object once the inner iterator has stopped.
    static nb::object finished_or(PyObject *item) {
        if (item)
            return nb::steal(item);
        // Exhaustion arrives either as null with no error (`tp_iternext`) or as StopIteration
        // (send, throw). Both give a null object, while other errors propagate.
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration))
                raise_current();
            PyErr_Clear();
        }
        return nb::object();
    }

    nb::object iterable_;
    nb::object iterator_;
};

}  // namespace

// Used for bodies that do not handle thrown exceptions: the exception is raised as it is, ending
// the generator with it.
nb::object GeneratorBody::thrown(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    raise_current();
}

// If allocation fails, the `unique_ptr` still owns the body and frees it. The object is tracked
// only after all fields are set.
nb::object make_generator(std::unique_ptr<GeneratorBody> body) {
    init_types();
    auto *g = PyObject_GC_New(GeneratorObject, &GeneratorType);
    if (!g)
        raise_current();
    g->body = body.release();
    g->started = false;
    g->running = false;
    g->weakrefs = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(g));
    return nb::steal(reinterpret_cast<PyObject *>(g));
}

nb::object delegating_generator(nb::handle iterable) {
    // The body holds its own new reference to the iterable.
    return make_generator(std::make_unique<Delegating>(nb::borrow(iterable)));
}

// Idempotent: once `PyType_Ready` has run, later calls return at once.
void init_generator_type() {
    if (GeneratorType.tp_flags & Py_TPFLAGS_READY)
        return;
    GeneratorType.tp_name = "generator";
    GeneratorType.tp_basicsize = sizeof(GeneratorObject);
    GeneratorType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    GeneratorType.tp_iter = gen_iter;
    GeneratorType.tp_iternext = gen_iternext;
    GeneratorType.tp_dealloc = gen_dealloc;
    GeneratorType.tp_traverse = gen_traverse;
    GeneratorType.tp_clear = gen_clear;
    GeneratorType.tp_methods = gen_methods;
    GeneratorType.tp_getset = gen_getset;
    GeneratorType.tp_weaklistoffset = offsetof(GeneratorObject, weakrefs);
    if (PyType_Ready(&GeneratorType) != 0)
        raise_current();
    // Recognised by collections.abc.Generator through its methods; registering
    // makes isinstance() fast and explicit.
    nb::module_::import_("collections.abc").attr("Generator").attr("register")(nb::handle(reinterpret_cast<PyObject *>(&GeneratorType)));
}

}  // namespace velmora::core
