// velmora_types._core_testing: small uses of the binding layer, for its tests.
#define VELMORA_NUMPY_IMPORT
#include "core/nested_list.hpp"
#include "core/numpy.hpp"

namespace nb = nanobind;
using namespace velmora;
using core::Args;
using core::Gate;

namespace {

// Yields start, start + 1, ... below stop; a value sent in moves the counter there.
class Counter final : public core::GeneratorBody {
public:
    // next_ holds the value to yield next and stop_ is the exclusive bound, so count(3, 3) yields
    // nothing and count(3, 6) yields 3, 4 and 5.
    Counter(long start, long stop) : next_(start), stop_(stop) {}
    // A value that is sent in replaces the counter before the bound is checked. With stop 5,
    // sending 2 yields 2 and then 3, 4, while sending 7 gives the empty object right away. That
    // empty object is how this body ends the run. A sent value that is not an int makes nb::cast
    // throw.
    nb::object next(nb::handle sent) override {
        if (!sent.is_none())
            next_ = nb::cast<long>(sent);
        if (next_ >= stop_)
            return nb::object();
        return nb::int_(next_++);
    }
    nb::object thrown(nb::handle exc) override {
        // A ValueError thrown in restarts the count; anything else ends it.
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_ValueError)) {
            // After a ValueError the count restarts at 0 and keeps its old stop, so the throw
            // itself yields 0 and the next step yields 1.
            next_ = 0;
            return nb::int_(next_++);
        }
        // Any other exception goes to the base class's handling.
        return GeneratorBody::thrown(exc);
    }
    // close only bumps the shared tally. The closed_count static method returns that tally, so
    // tests can see that the generator machinery called close.
    void close() override { ++closed; }
    // One counter is shared by every Counter instance, and nothing here resets it.
    static inline int closed = 0;

private:
    long next_, stop_;
};

// Yields what a Python callback returns for each value sent in.
class Callback final : public core::GeneratorBody {
public:
    explicit Callback(nb::object callback) : callback_(std::move(callback)) {}
    nb::object next(nb::handle sent) override { return callback_(sent); }
    // Reports callback_ to the cycle collector, so a cycle that runs through the callback and back
    // to the generator can be collected.
    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(callback_.ptr());
        return 0;
    }

private:
    nb::object callback_;
};

}  // namespace

NB_MODULE(_core_testing, m) {
    core::Module mod(m);
    core::import_numpy();
    core::ClassBuilder probe(mod, "Probe", {});
    // The bind lambda returns a[1] through a[4] and skips self at a[0], so the caller sees the
    // four arguments as they are after binding and gating.
    probe.doc("Echoes its bound arguments.")
        .method("bind",
                {{{"self"},
                  {"text", "str", Gate::Str},
                  {"count", "Optional[int]", Gate::Int, true},
                  {"ratio", "float", Gate::Real},
                  {"anything", "Union[list, dict]"}},
                 "tuple"},
                [](const Args &a) { return nb::make_tuple(a[1], a[2], a[3], a[4]); },
                "Returns its arguments after binding and gating.")
        .method("collect", {{{"self"}, {"data", "dict", Gate::Dict}}, "dict", true},
                [](const Args &a) { return nb::borrow(a.kwargs()); })
        .static_method("count", {{{"start", "int", Gate::Int}, {"stop", "int", Gate::Int}}, "Generator[int, int, None]"},
                       [](const Args &a) {
                           // Each call builds a fresh Counter, so two generators from count never
                           // share a position. Only the closed tally is shared.
                           return core::make_generator(
                               std::make_unique<Counter>(nb::cast<long>(a[0]), nb::cast<long>(a[1])));
                       })
        .static_method("delegate", {{{"iterable"}}, "Generator"},
                       [](const Args &a) { return core::delegating_generator(a[0]); })
        .static_method("calling", {{{"callback"}}, "Generator"},
                       [](const Args &a) { return core::make_generator(std::make_unique<Callback>(nb::borrow(a[0]))); })
        .static_method("array_from_nested", {{{"obj"}}, "np.ndarray"},
                       [](const Args &a) { return core::array_from_nested(a[0]); })
        .static_method("closed_count", {{}, "int"}, [](const Args &) { return nb::int_(Counter::closed); })
        .class_method("which", {{{"cls"}}, "type"}, [](const Args &a) { return nb::borrow(a[0]); })
        .property("label", "str", "A label read from `_label`.",
                  [](const Args &a) { return core::get_attr(a[0], "_label"); })
        .property("size", "int", "A size read from `_size`.",
                  [](const Args &a) { return core::get_attr(a[0], "_size"); });
    mod.add("Probe", probe.build());
}
