// _TranscriptObjectProvider: a TranscriptObject from its dictionary form, cut to a region of interest.
#include "spoken_words/spoken_words.hpp"

#include <algorithm>

namespace velmora::spoken_words {

using core::Args;
using core::Gate;
using core::get_attr;
using core::intern;

namespace {

// Behaves like data[key]: a missing key raises KeyError(key), and an error raised during the
// lookup itself is passed on unchanged.
nb::object item(nb::handle dict, const char *key) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), intern(key).ptr());
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, intern(key).ptr());
        core::raise_current();
    }
    return nb::borrow(value);
}

void set_item(nb::handle dict, const char *key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), intern(key).ptr(), value.ptr()) != 0)
        core::raise_current();
}

nb::object py_size(Py_ssize_t value) {
    return core::checked(PyLong_FromSsize_t(value));
}

// Raises when the value is not an int or does not fit in Py_ssize_t, because PyLong_AsSsize_t sets
// an error in both cases.
Py_ssize_t as_size(nb::handle value) {
    Py_ssize_t r = PyLong_AsSsize_t(value.ptr());
    if (r == -1 && PyErr_Occurred())
        core::raise_current();
    return r;
}

nb::object subtract(nb::handle a, nb::handle b) {
    return core::checked(PyNumber_Subtract(a.ptr(), b.ptr()));
}

nb::object add(nb::handle a, nb::handle b) {
    return core::checked(PyNumber_Add(a.ptr(), b.ptr()));
}

// An exact list is sliced in C, with the bounds clamped to its length. Any other sequence is
// sliced as seq[start:stop] through a slice object.
nb::object slice_of(nb::handle seq, Py_ssize_t start, Py_ssize_t stop) {
    if (PyList_CheckExact(seq.ptr())) {
        return core::checked(PyList_GetSlice(seq.ptr(), start, stop));
    }
    nb::object bounds = nb::steal(PySlice_New(py_size(start).ptr(), py_size(stop).ptr(), nullptr));
    if (!bounds.is_valid())
        core::raise_current();
    return core::checked(PyObject_GetItem(seq.ptr(), bounds.ptr()));
}

// The words [start, end) of the transcript: those that overlap the closed
// interval [start_time, end_time].
struct WordRange {
    Py_ssize_t start, end;
    bool empty() const { return start >= end; }
};

// bisect.bisect_right / bisect_left, the same probes on any order of values.
Py_ssize_t bisect_right(const std::vector<int64_t> &a, int64_t x) {
    size_t lo = 0, hi = a.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (x < a[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    return static_cast<Py_ssize_t>(lo);
}

Py_ssize_t bisect_left(const std::vector<int64_t> &a, int64_t x) {
    size_t lo = 0, hi = a.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (a[mid] < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return static_cast<Py_ssize_t>(lo);
}

// An exact int whose neighbours start - 1 and end + 1 fit in int64 too.
bool roi_bound(nb::handle value, int64_t &out) {
    if (!PyLong_CheckExact(value.ptr()))
        return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || v == INT64_MIN || v == INT64_MAX)
        return false;
    out = v;
    return true;
}

// start counts the words that end before start_time, and end counts the words that start at or
// before end_time. Example: timestamps [(0,500), (600,1000), (1100,1500)] with roi (550, 1050)
// give bisect_right(ends, 549) = 1 and bisect_left(starts, 1051) = 2, which keeps word 1 only.
WordRange word_range(nb::handle timestamps, nb::handle start_time, nb::handle end_time) {
    TimestampColumns columns;
    int64_t first_ms, last_ms;
    // An empty timestamp list skips the native path, so the NumPy path decides what an empty list
    // does.
    if (read_int_pairs(timestamps, columns) && !columns.starts.empty() && roi_bound(start_time, first_ms) &&
        roi_bound(end_time, last_ms)) {
        Py_ssize_t n = static_cast<Py_ssize_t>(columns.ends.size());
        return {std::max<Py_ssize_t>(0, bisect_right(columns.ends, first_ms - 1)),
                std::min(n, bisect_left(columns.starts, last_ms + 1))};
    }
    // Anything else goes through NumPy and bisect, which raise what they raise
    // (an empty list transposes to nothing to unpack).
    const Imports &im = imports();
    // np.array(timestamps).T has two rows, the start column and the end column, which are unpacked
    // in that order.
    auto [starts, ends] = core::unpack_pair(get_attr(nb::borrow(im.np_array)(timestamps), "T"));
    nb::object one = nb::int_(1);
    Py_ssize_t start = as_size(nb::borrow(im.bisect_right)(nb::arg("a") = ends, nb::arg("x") = subtract(start_time, one)));
    Py_ssize_t n = PyObject_Size(ends.ptr());
    if (n < 0)
        core::raise_current();
    Py_ssize_t end = as_size(nb::borrow(im.bisect_left)(nb::arg("a") = starts, nb::arg("x") = add(end_time, one)));
    // The bounds are clamped to [0, n]. When start ends up at or past end, the range is empty.
    return {std::max<Py_ssize_t>(0, start), std::min(n, end)};
}

// len(" ".join(words[:count])).
Py_ssize_t joined_length(nb::handle words, Py_ssize_t count) {
    if (PyList_CheckExact(words.ptr())) {
        Py_ssize_t n = std::min(count, PyList_GET_SIZE(words.ptr()));
        Py_ssize_t length = n > 0 ? n - 1 : 0;
        bool all_str = true;
        for (Py_ssize_t i = 0; i < n && all_str; ++i) {
            PyObject *word = PyList_GET_ITEM(words.ptr(), i);
            all_str = PyUnicode_Check(word);
            length += all_str ? PyUnicode_GET_LENGTH(word) : 0;
        }
        if (all_str)
            return length;
    }
    static nb::handle space = core::keep(nb::str(" "));
    // Non-list sequences, and lists that hold a non-str, are measured by actually joining the
    // slice. A non-str element makes the join raise TypeError.
    PyObject *joined = PyUnicode_Join(space.ptr(), slice_of(words, 0, count).ptr());
    if (!joined)
        core::raise_current();
    Py_ssize_t length = PyUnicode_GET_LENGTH(joined);
    Py_DECREF(joined);
    return length;
}

// The entities that overlap the kept text [first, last), as new dictionaries
// whose offsets count from the first kept character; the caller's entities
// stay as they are.
nb::object rebased_entities(nb::handle entities, const WordRange &range, Py_ssize_t first_char,
                            Py_ssize_t end_char) {
    nb::list kept;
    // An empty word range yields an empty list, not None, whenever entities were given.
    if (range.empty())
        return kept;
    nb::object first = py_size(first_char), last = py_size(end_char);
    nb::object iterator = nb::steal(PyObject_GetIter(entities.ptr()));
    if (!iterator.is_valid())
        core::raise_current();
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        nb::object entity = nb::steal(next);
        nb::object end = entity[intern("end")];
        if (!core::compare(end, first, Py_GT))
            continue;
        nb::object start = entity[intern("start")];
        if (!core::compare(start, last, Py_LT))
            continue;
        // An exact dict is copied in C and any other mapping with copy.copy, so writing the new
        // offsets never touches the caller's entity.
        nb::object copy = PyDict_CheckExact(entity.ptr()) ? nb::steal(PyDict_Copy(entity.ptr()))
                                                          : nb::borrow(imports().shallow_copy)(entity);
        if (!copy.is_valid())
            core::raise_current();
        nb::handle new_start = core::compare(first, start, Py_GT) ? first : start;
        nb::handle new_end = core::compare(last, end, Py_LT) ? last : end;
        copy[intern("start")] = subtract(new_start, first);
        copy[intern("end")] = subtract(new_end, first);
        kept.append(copy);
    }
    // PyIter_Next returns null both when the iterator is exhausted and when it fails, so the error
    // indicator tells the two apart.
    if (PyErr_Occurred())
        core::raise_current();
    return kept;
}

// The keyword arguments of the cut transcript, in a new dictionary.
nb::object cut_to_region(nb::handle data, nb::handle roi) {
    auto [start_time, end_time] = core::unpack_pair(roi);
    nb::object words = item(data, "words"), timestamps = item(data, "timestamps");
    WordRange range = word_range(timestamps, start_time, end_time);
    // The first kept character follows the earlier words and their separating space. Example:
    // ["Hello", "world"] with range [1, 2) gives first_char 5 + 1 = 6 and end_char 11, which is
    // "world" in "Hello world".
    Py_ssize_t first_char = range.start > 0 ? joined_length(words, range.start) + 1 : 0;
    Py_ssize_t end_char = joined_length(words, range.end);

    // A missing named_entities key is handled like None, and the cut dictionary then gets
    // named_entities set to None explicitly.
    PyObject *entities = PyDict_GetItemWithError(data.ptr(), intern("named_entities").ptr());
    if (!entities && PyErr_Occurred())
        core::raise_current();
    nb::object kept = entities && entities != Py_None ? rebased_entities(entities, range, first_char, end_char)
                                                      : nb::none();

    // The result is a copy of data, so the caller's dictionary is unchanged, and keys such as
    // language_code carry over unmodified.
    nb::object kwargs = nb::steal(PyDict_Copy(data.ptr()));
    if (!kwargs.is_valid())
        core::raise_current();
    set_item(kwargs, "named_entities", kept);
    set_item(kwargs, "words", slice_of(words, range.start, range.end));
    set_item(kwargs, "timestamps", slice_of(timestamps, range.start, range.end));
    return kwargs;
}

// data is checked against TranscriptInterface's keys before anything is read. The type is looked
// up on self at call time, so a subclass that sets its own SPOKEN_WORDS_TYPE gets that type
// constructed from the same keyword arguments.
nb::object get_data(const Args &a) {
    nb::handle self = a[0], data = a[1], roi = a[2];
    core::require_interface_keys(imports().transcript_interface, data);
    nb::object kwargs = roi.is_none() ? nb::steal(PyDict_Copy(data.ptr())) : cut_to_region(data, roi);
    if (!kwargs.is_valid())
        core::raise_current();
    nb::object type = get_attr(self, "SPOKEN_WORDS_TYPE");
    static nb::handle no_args = core::keep(nb::steal(PyTuple_New(0)));
    return core::checked(PyObject_Call(type.ptr(), no_args.ptr(), kwargs.ptr()));
}

constexpr const char *kGetDataDoc =
    "Constructs a self.SPOKEN_WORDS_TYPE object based on the input `data`.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : dict\n"
    "    The dictionary form of a TranscriptObject, as its `to_dict` method\n"
    "    produces it. It is not modified.\n"
    "roi : Optional[Tuple[int, int]]\n"
    "    Region of interest (start_time, end_time) in milliseconds, both ends\n"
    "    inclusive. The transcript is limited to the words that overlap it, and\n"
    "    the named entities that overlap the kept text are kept with offsets\n"
    "    into the new text. None keeps the whole transcript.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "TranscriptInterface\n"
    "    The constructed object.\n";

}  // namespace

// SPOKEN_WORDS_TYPE is set to the transcript_type handed in, and get_data constructs that type.
nb::object transcript_provider_class(const core::Module &mod, nb::handle transcript_type) {
    core::ClassBuilder cls(mod, "_TranscriptObjectProvider", {});
    cls.attr("SPOKEN_WORDS_TYPE", transcript_type)
        .method("_get_data",
                {{{"self"},
                  {"data", "dict", Gate::Dict},
                  {"roi", "Optional[Tuple[int, int]]", Gate::Tuple, true}},
                 "TranscriptInterface",
                 true},
                get_data, kGetDataDoc)
        .return_annotation("_get_data", mod.get("TranscriptInterface"));
    return cls.build();
}

}  // namespace velmora::spoken_words
