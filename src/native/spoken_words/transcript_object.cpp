// TranscriptObject: timed words, their language and the named entities of their text.
#include "spoken_words/spoken_words.hpp"

namespace velmora::spoken_words {

using core::Args;
using core::Gate;
using core::get_attr;

namespace {

// Casts a static type object to the PyObject form that the isinstance helper and tuple builders
// take as an argument.
PyObject *type_object(PyTypeObject *type) { return reinterpret_cast<PyObject *>(type); }

// Each element of `words` must pass PyUnicode_Check, which accepts str and its subclasses, or else
// core::is_instance against str. The first element that fails both raises TypeError, and later
// elements are not looked at.
void check_words(nb::handle words) {
    // Indexing anew each round: an isinstance test may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(words.ptr()); ++i) {
        // The borrowed element is held as an owned reference so that it stays alive even if the
        // instance test removes it from the list.
        nb::object word = nb::borrow(PyList_GET_ITEM(words.ptr(), i));
        if (!PyUnicode_Check(word.ptr()) && !core::is_instance(word.ptr(), type_object(&PyUnicode_Type)))
            core::raise(PyExc_TypeError, "All `words` are expected to be of type (str).");
    }
}

// bool passes this test, since PyLong_Check accepts subclasses of int, so True and False are taken
// as timestamp values on this path.
bool is_int(PyObject *value) { return PyLong_Check(value) || core::is_instance(value, type_object(&PyLong_Type)); }

using ObjectColumn = std::vector<nb::object>;

// The checks of each timestamp for what read_int_pairs does not take natively
// (subclasses, bools, ints beyond int64, and every malformed element); the
// values of valid pairs are collected into columns.
void check_timestamp_elements(nb::handle timestamps, ObjectColumn &starts, ObjectColumn &ends) {
    // The (tuple, list) pair is built once and kept for the life of the process. It serves as the
    // second argument of the isinstance test, for objects that fail the exact C checks.
    static nb::handle tuple_or_list =
        core::keep(nb::make_tuple(nb::handle(type_object(&PyTuple_Type)), nb::handle(type_object(&PyList_Type))));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(timestamps.ptr()); ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(timestamps.ptr(), i));
        bool sequence = PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr()) ||
                        core::is_instance(pair.ptr(), tuple_or_list.ptr());
        // Anything that is not a tuple or a list gets size 0, so it falls into the same ValueError
        // as a pair of the wrong length. A negative size means the length call itself raised.
        Py_ssize_t size = sequence ? PyObject_Size(pair.ptr()) : 0;
        if (size < 0)
            core::raise_current();
        if (size != 2)
            core::raise(PyExc_ValueError, "All `timestamps` need to be 2-element tuples.");
        for (Py_ssize_t k = 0; k < 2; ++k) {
            // PySequence_GetItem returns a new reference, hence steal. A null result means the
            // item access raised, and that error is passed on.
            nb::object value = nb::steal(PySequence_GetItem(pair.ptr(), k));
            if (!value.is_valid())
                core::raise_current();
            if (!is_int(value.ptr()))
                core::raise(PyExc_TypeError, "All `timestamps` values need to be integers.");
            (k == 0 ? starts : ends).push_back(std::move(value));
        }
    }
}

// These two overloads let check_order run on either column type. The object form uses Python's
// rich comparison, so arbitrary-precision ints compare exactly, and an error raised by a
// comparison propagates.
bool less_than(const nb::object &a, const nb::object &b) { return core::compare(a, b, Py_LT); }

bool less_than(int64_t a, int64_t b) { return a < b; }

// Both columns never decrease (equal neighbours and overlapping words are
// fine), then no word ends before it starts. The values are compared as the
// integers they are, whatever their size.
template <typename Value>
void check_order(const std::vector<Value> &starts, const std::vector<Value> &ends) {
    // The neighbour test covers the whole list before any start/end test, so a list that breaks
    // both rules reports the "t(n) > t(n+k)" message. Example: starts [0, 600, 600] with ends
    // [500, 1000, 900] fails at i=2, because 900 < 1000.
    size_t n = starts.size();
    for (size_t i = 1; i < n; ++i)
        if (less_than(starts[i], starts[i - 1]) || less_than(ends[i], ends[i - 1]))
            core::raise(PyExc_ValueError, "Not all timestamps are monotonically increasing: t(n) > t(n+k)");
    for (size_t i = 0; i < n; ++i)
        if (less_than(ends[i], starts[i]))
            core::raise(PyExc_ValueError, "Not all timestamps are monotonically increasing: start > end ");
}

// NamedEntity(**entity), with the mapping rules of a compiled keyword call.
PyObject *make_record(PyObject *entity) {
    // One empty positional tuple is shared by every record construction. All fields go in as
    // keywords.
    static nb::handle no_args = core::keep(nb::steal(PyTuple_New(0)));
    // None is rejected with the same wording Python uses for `f(**None)`.
    if (entity == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return nullptr;
    }
    // An exact dict is copied, so the dictionary the constructor receives is never the caller's
    // own. Any other object goes through dict(entity), so a mapping or an iterable of pairs is
    // accepted, and anything else fails inside dict().
    PyObject *kwargs = PyDict_CheckExact(entity) ? PyDict_Copy(entity)
                                                 : PyObject_CallOneArg(type_object(&PyDict_Type), entity);
    if (!kwargs)
        return nullptr;
    PyObject *record = PyObject_Call(imports().named_entity.ptr(), no_args.ptr(), kwargs);
    Py_DECREF(kwargs);
    return record;
}

// Replaces the pending error, when it derives from Exception, by
// TypeError("Invalid named entity found (<repr>).") with the error as its context.
[[noreturn]] void raise_invalid_entity() {
    // Errors outside the Exception hierarchy, such as KeyboardInterrupt, are passed on untouched
    // and are not wrapped.
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        core::raise_current();
    PyObject *type, *value, *traceback;
    // The error is fetched and normalized so that `value` is a real exception instance; the
    // traceback is then attached to it before the type and traceback references are dropped.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    nb::object caught = nb::steal(value);
    // The repr of the caught exception goes into the message, e.g. "Invalid named entity found
    // (TypeError(\"...unexpected keyword argument 'x'\"))". If repr itself fails, that failure is
    // raised instead.
    PyObject *text = PyObject_Repr(caught.ptr());
    if (!text)
        core::raise_current();
    PyErr_Format(PyExc_TypeError, "Invalid named entity found (%U).", text);
    Py_DECREF(text);
    // The new TypeError is fetched and normalized so it is an instance that can take a context.
    // SetContext steals the reference, hence release(). The result matches raising inside an
    // except block.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyException_SetContext(value, caught.release().ptr());
    PyErr_Restore(type, value, traceback);
    core::raise_current();
}

// Records come out in the order of the input list. The first entity that cannot be turned into a
// NamedEntity stops the conversion with the wrapped TypeError.
nb::object convert_entities(nb::handle entities) {
    nb::list records;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entities.ptr()); ++i) {
        nb::object entity = nb::borrow(PyList_GET_ITEM(entities.ptr(), i));
        PyObject *record = make_record(entity.ptr());
        if (!record)
            raise_invalid_entity();
        records.append(nb::steal(record));
    }
    return records;
}

// The text is " ".join(words).strip(), so ["Hello", "world"] gives "Hello world". An empty first
// word, as in ["", "a"], joins to " a" and strips to "a".
nb::object joined_text(nb::handle words) {
    static nb::handle space = core::keep(nb::str(" "));
    PyObject *joined = PyUnicode_Join(space.ptr(), words.ptr());
    if (!joined)
        core::raise_current();
    // `owned` keeps the joined string alive through the strip call and releases it afterwards;
    // checked() raises if strip failed.
    nb::object owned = nb::steal(joined);
    return core::checked(PyObject_CallMethodNoArgs(joined, core::intern("strip").ptr()));
}

// The checks run in a fixed order: word types, then timestamp element shapes and types, then equal
// lengths, then time order, then entity conversion. Attributes are set only after every check
// passes, so a failed call leaves none of them set.
nb::object init(const Args &a) {
    nb::handle self = a[0], words = a[1], timestamps = a[2], language_code = a[3], entities = a[4];
    check_words(words);
    TimestampColumns columns;
    ObjectColumn starts, ends;
    // The native reader handles plain int64 pairs. When it declines, the object path either raises
    // on a malformed element or fills object columns for the order check.
    bool native = read_int_pairs(timestamps, columns);
    if (!native)
        check_timestamp_elements(timestamps, starts, ends);
    Py_ssize_t n_words = PyList_GET_SIZE(words.ptr()), n_timestamps = PyList_GET_SIZE(timestamps.ptr());
    if (n_words != n_timestamps)
        core::raise(PyExc_ValueError, "`words` and `timestamps` lists are of different lengths (%zd != %zd).",
                    n_words, n_timestamps);
    if (native)
        check_order(columns.starts, columns.ends);
    else
        check_order(starts, ends);
    // None stays None; any list is replaced by a new list of NamedEntity records.
    nb::object records = entities.is_none() ? nb::none() : convert_entities(entities);
    nb::object text = joined_text(words);
    // The caller's lists are stored as they are. Each property getter hands out a deep copy, so
    // callers cannot change the stored lists through them.
    core::set_attr(self, "_words", words);
    core::set_attr(self, "_timestamps", timestamps);
    core::set_attr(self, "_language_code", language_code);
    core::set_attr(self, "_named_entities", records);
    core::set_attr(self, "_text", text);
    return nb::none();
}

// A fresh copy is returned on every access, so mutating the returned list never reaches the stored
// one.
nb::object words_copy(const Args &a) { return copy_words(get_attr(a[0], "_words")); }

nb::object timestamps_copy(const Args &a) { return copy_timestamps(get_attr(a[0], "_timestamps")); }

// deepcopy of a str is the str itself.
nb::object text_copy(nb::handle self, const char *attr) {
    nb::object value = get_attr(self, attr);
    // An exact str is immutable and is returned as stored. A str subclass or any other value goes
    // through deepcopy.
    return PyUnicode_CheckExact(value.ptr()) ? value : deep_copy(value);
}

nb::object named_entities_copy(const Args &a) {
    nb::object records = get_attr(a[0], "_named_entities");
    return records.is_none() ? records : copy_records(records);
}

// The word count comes from len(_words), the language from the property, and the text is shortened
// to at most 20 characters with a "..." placeholder. Example: "TranscriptObject(No. words: 2,
// language_code: 'en', text: 'Hello world')".
nb::object to_str(const Args &a) {
    nb::handle self = a[0];
    PyObject *n_words = nullptr;
    Py_ssize_t size = PyObject_Size(get_attr(self, "_words").ptr());
    if (size < 0 || !(n_words = PyLong_FromSsize_t(size)))
        core::raise_current();
    nb::object count = nb::steal(n_words);
    nb::object language = get_attr(self, "language_code");
    nb::object short_text =
        nb::borrow(imports().shorten)(get_attr(self, "_text"), nb::arg("width") = 20, nb::arg("placeholder") = "...");
    // The name is taken from the instance's actual type, so a subclass prints its own name.
    nb::object class_name = get_attr(nb::handle(type_object(Py_TYPE(self.ptr()))), "__name__");
    nb::object format_text = class_name + nb::str("(No. words: {}, language_code: '{}', text: '{}')");
    return format_text.attr("format")(count, language, short_text);
}


// All values are read through the properties, so the dictionary holds copies. Each record becomes
// a plain dict through dataclasses.asdict, which gives the shape __init__ accepts back.
nb::object to_dict(const Args &a) {
    nb::handle self = a[0];
    nb::object records = get_attr(self, "named_entities");
    nb::object entity_dicts = nb::none();
    if (!records.is_none()) {
        nb::list converted;
        for (nb::handle record : records)
            converted.append(record_as_dict(record));
        entity_dicts = converted;
    }
    nb::dict result;
    result["words"] = get_attr(self, "words");
    result["timestamps"] = get_attr(self, "timestamps");
    result["language_code"] = get_attr(self, "language_code");
    result["named_entities"] = entity_dicts;
    return result;
}

constexpr const char *kClassDoc =
    "TranscriptObject holds a tokenised transcript of spoken audio.\n"
    "\n"
    "The words come in temporal order, each with the (start, end) time in\n"
    "milliseconds where it lies in the source media. The full `text` is built\n"
    "from the words; named entities point into that text.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "words : List[str]\n"
    "    The transcript's words, each with its punctuation and without whitespace.\n"
    "timestamps : List[Tuple[int, int]]\n"
    "    One (start_time, end_time) pair of integer milliseconds per word. The\n"
    "    start times never decrease from one word to the next, neither do the\n"
    "    end times, and no word ends before it starts.\n"
    "language_code : str\n"
    "    BCP-47 code of the transcript's language, such as \"en\" or \"fr\".\n"
    "named_entities : Optional[List[Dict[str, Any]]]\n"
    "    The named entities found in the transcript, one dictionary per entity\n"
    "    with the fields of NamedEntity (entity_type, start, end, score), where\n"
    "    `start` and `end` are character indices in `text`; None when unknown.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> transcript = TranscriptObject(\n"
    "...     words=[\"Hello\", \"world\"],\n"
    "...     timestamps=[(0, 500), (600, 1000)],\n"
    "...     language_code=\"en\",\n"
    "...     named_entities=None,\n"
    "... )\n"
    ">>> transcript.text\n"
    "'Hello world'\n";

constexpr const char *kTimestampsDoc =
    "List containing a timestamp tuple (start, end) for each word in\n"
    "milliseconds, giving where the word lies in the source media.";

constexpr const char *kNamedEntitiesDoc =
    "Optional named entities identified within the transcript's `text`.\n"
    "Each entity's `start` and `end` are character indices in the `text`\n"
    "attribute (`end` exclusive); None when no entities were given.";

constexpr const char *kToDictDoc =
    "Method for converting a TranscriptObject into a JSON-friendly\n"
    "dictionary.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    The keys `words`, `timestamps`, `language_code` and `named_entities`\n"
    "    (one dictionary per entity, or None), which the constructor takes as\n"
    "    keyword arguments.";

}  // namespace

// The class derives from TranscriptInterface and DataObject. The properties are read-only views
// that return copies of the underscored attributes set by init.
nb::object transcript_object_class(const core::Module &mod) {
    using core::Param;
    const Param self{"self"};
    core::ClassBuilder cls(mod, "TranscriptObject", {mod.get("TranscriptInterface"), mod.get("DataObject")});
    cls.doc(kClassDoc)
        .method("__init__",
                {{self,
                  {"words", "List[str]", Gate::List},
                  {"timestamps", "List[Tuple[int, int]]", Gate::List},
                  {"language_code", "str", Gate::Str},
                  {"named_entities", "Optional[List[Dict[str, Any]]]", Gate::List, true}},
                 "None"},
                init)
        .property("words", "List[str]", "List containing transcript words (with punctuation, no whitespaces).",
                  words_copy)
        .property("timestamps", "List[Tuple[int, int]]", kTimestampsDoc, timestamps_copy)
        .property("language_code", "str", "String indicating the language_code of the transcript.",
                  [](const Args &a) { return text_copy(a[0], "_language_code"); })
        .property("named_entities", "Optional[List[NamedEntity]]", kNamedEntitiesDoc, named_entities_copy)
        .property("text", "str", "Full text of the transcript built by concatenating `words`.",
                  [](const Args &a) { return text_copy(a[0], "_text"); })
        .method("__str__", {{self}, "str"}, to_str)
        .repr_from_str()
        .method("to_dict", {{self}, "dict"}, to_dict, kToDictDoc);
    return cls.build();
}

}  // namespace velmora::spoken_words
