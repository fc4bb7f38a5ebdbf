"""The transcript data type, its named-entity record and its provider."""

import bisect
import copy
import dataclasses
import json

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import velmora_types.spoken_words as spoken_words
from velmora_types.data_object import DataObject
from velmora_types.interfaces import NamedEntityInterface, TranscriptInterface
from velmora_types.spoken_words import NamedEntity, TranscriptObject, _TranscriptObjectProvider

HELLO_BIG_WORLD = {
    "words": ["Hello", "big", "world"],
    "timestamps": [(0, 400), (500, 800), (900, 1300)],
    "language_code": "en",
    "named_entities": [{"entity_type": "LOC", "start": 10, "end": 15, "score": 0.9}],
}


def entity(start, end, entity_type="X", score=0.5):
    return {"entity_type": entity_type, "start": start, "end": end, "score": score}


def transcript_dict(words, timestamps, named_entities=None, language_code="en"):
    return {
        "words": words,
        "timestamps": timestamps,
        "language_code": language_code,
        "named_entities": named_entities,
    }


def get_data(data, roi):
    return _TranscriptObjectProvider()._get_data(data, roi)


# --- module and class layout -------------------------------------------------


def test_module_attributes_in_order():
    public = [name for name in vars(spoken_words) if not name.startswith("__")]
    assert public == [
        "textwrap", "bisect_left", "bisect_right", "deepcopy", "asdict", "dataclass",
        "Any", "Dict", "List", "Optional", "Tuple", "np", "DataObject",
        "NamedEntityInterface", "TranscriptInterface",
        "NamedEntity", "TranscriptObject", "_TranscriptObjectProvider",
    ]  # fmt: skip
    assert TranscriptObject.__bases__ == (TranscriptInterface, DataObject)
    assert NamedEntity.__bases__ == (NamedEntityInterface,)
    assert _TranscriptObjectProvider.__bases__ == (object,)
    assert _TranscriptObjectProvider.SPOKEN_WORDS_TYPE is TranscriptObject


def test_annotations_and_docstrings():
    assert TranscriptObject.__init__.__annotations__ == {
        "words": "List[str]",
        "timestamps": "List[Tuple[int, int]]",
        "language_code": "str",
        "named_entities": "Optional[List[Dict[str, Any]]]",
        "return": "None",
    }
    assert _TranscriptObjectProvider._get_data.__annotations__ == {
        "data": "dict",
        "roi": "Optional[Tuple[int, int]]",
        "return": TranscriptInterface,
    }
    assert TranscriptObject.to_dict.__annotations__ == {"return": "dict"}
    assert TranscriptObject.words.__doc__ == "List containing transcript words (with punctuation, no whitespaces)."
    assert TranscriptObject.timestamps.__doc__.startswith(
        "List containing a timestamp tuple (start, end) for each word in\n"
    )
    assert TranscriptObject.named_entities.__doc__.startswith(
        "Optional named entities identified within the transcript's `text`.\n"
    )
    assert TranscriptObject.to_dict.__doc__.startswith(
        "Method for converting a TranscriptObject into a JSON-friendly\ndictionary."
    )
    assert "Hello world" in TranscriptObject.__doc__


# --- TranscriptObject: construction ------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"words": ("a",)}, "Argument 'words' has incorrect type (expected list, got tuple)"),
        ({"words": None}, "Argument 'words' has incorrect type (expected list, got NoneType)"),
        ({"timestamps": np.array([[0, 1]])}, "Argument 'timestamps' has incorrect type (expected list, got numpy.ndarray)"),
        ({"language_code": None}, "Argument 'language_code' has incorrect type (expected str, got NoneType)"),
        ({"language_code": np.str_("en")}, "Argument 'language_code' has incorrect type (expected str, got numpy.str_)"),
        ({"named_entities": ()}, "Argument 'named_entities' has incorrect type (expected list, got tuple)"),
        # The gate runs in parameter order, before the body's own checks.
        ({"words": [1], "language_code": 5}, "Argument 'language_code' has incorrect type (expected str, got int)"),
    ],
)  # fmt: skip
def test_argument_gate(kwargs, message):
    args = {"words": ["a"], "timestamps": [(0, 1)], "language_code": "en", "named_entities": None} | kwargs
    with pytest.raises(TypeError) as info:
        TranscriptObject(**args)
    assert str(info.value) == message


def test_arity():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 5 positional arguments \(4 given\)$"):
        TranscriptObject(["a"], [(0, 1)], "en")


START_AFTER_END = "Not all timestamps are monotonically increasing: start > end "
NOT_INCREASING = r"Not all timestamps are monotonically increasing: t\(n\) > t\(n\+k\)"


@pytest.mark.parametrize(
    "words, timestamps, error, message",
    [
        (["a", 1], [(0, 1), (1, 2)], TypeError, r"All `words` are expected to be of type \(str\)\."),
        # Words are checked before timestamps, each timestamp fully before the next.
        ([1], [(0, 1, 2)], TypeError, r"All `words`"),
        (["a"], [(0, 500, 1)], ValueError, r"All `timestamps` need to be 2-element tuples\."),
        (["a"], [0], ValueError, r"All `timestamps` need to be 2-element tuples\."),
        (["a"], ["ab"], ValueError, r"All `timestamps` need to be 2-element tuples\."),
        (["a", "b"], [(0.0, 500), (1, 2, 3)], TypeError, r"All `timestamps` values need to be integers\."),
        (["a", "b"], [(0, 500), (1, 2, 3)], ValueError, r"2-element"),
        (["a"], [(0, 500), (600, 700)], ValueError, r"^`words` and `timestamps` lists are of different lengths \(1 != 2\)\.$"),
        (["a"], [(0, 1.5)], TypeError, r"integers"),  # types come before lengths
        (["a", "b"], [(0, 500), (400, 300)], ValueError, NOT_INCREASING),  # end column decreases
        (["a", "b"], [(100, 500), (50, 600)], ValueError, NOT_INCREASING),
        (["a"], [(100, 50)], ValueError, "^" + START_AFTER_END + "$"),
        (["a", "b"], [(0, 10), (20, 15)], ValueError, START_AFTER_END),
    ],
)  # fmt: skip
def test_validation(words, timestamps, error, message):
    with pytest.raises(error, match=message):
        TranscriptObject(words, timestamps, "en", [{"bad": 1}])


@pytest.mark.parametrize(
    "timestamps",
    [
        [(0, 500), (400, 900)],  # overlapping words
        [(5, 9), (5, 9)],  # identical timestamps
        [[0, 500], (600, 700)],  # lists as well as tuples
        [(True, 5), (3, 5)],  # a bool is an int
    ],
)
def test_accepted_timestamps(timestamps):
    words = ["w"] * len(timestamps)
    assert TranscriptObject(words, timestamps, "en", None).timestamps == timestamps


class Milliseconds(int):
    pass


BIG = 2**63


# The order checks compare the integers exactly, whatever their size or int
# type; NumPy arrays of them would wrap (int64 differences), round (float64
# beyond int64) or never go negative (bool differences).
@pytest.mark.parametrize(
    "timestamps, verdict",
    [
        ([(0, 1), (1, 2)], "ok"),
        ([(2, 3), (1, 4)], "not increasing"),
        ([(-(2**63), 2**63 - 1)], "ok"),
        ([(0, 1), (BIG, BIG + 1)], "ok"),
        ([(BIG + 1, BIG + 2), (BIG, BIG + 2)], "not increasing"),
        ([(BIG * 4 + 1, BIG * 4), (BIG * 5, BIG * 5)], "start > end"),
        ([(True, False)], "start > end"),
        ([(True, 0), (0, 1)], "not increasing"),
        ([(Milliseconds(5), Milliseconds(3))], "start > end"),
        ([(Milliseconds(1), 3), (2, 3)], "ok"),
    ],
)
def test_order_checks_are_exact(timestamps, verdict):
    words = ["w"] * len(timestamps)
    try:
        TranscriptObject(words, timestamps, "en", None)
        found = "ok"
    except ValueError as error:
        found = "start > end" if str(error).endswith("start > end ") else "not increasing"
    assert found == verdict


def test_subclassed_pairs_are_checked_by_their_own_length_and_items():
    class Pair(tuple):
        pass

    class Stretched(list):
        def __len__(self):
            return 3

    transcript = TranscriptObject(["a"], [Pair((1, 2))], "en", None)
    assert type(transcript.timestamps[0]) is Pair
    with pytest.raises(ValueError, match="2-element"):
        TranscriptObject(["a"], [Stretched([1, 2])], "en", None)


def test_empty_transcript():
    transcript = TranscriptObject([], [], "fr", [])
    assert transcript.text == ""
    assert transcript.named_entities == []
    assert str(transcript) == "TranscriptObject(No. words: 0, language_code: 'fr', text: '')"
    assert transcript.to_dict() == transcript_dict([], [], [], "fr")


def test_stored_state():
    words, timestamps = [" Hello", "world "], [(0, 500), (600, 1000)]
    transcript = TranscriptObject(words, timestamps, "en", [entity(0, 5)])
    state = vars(transcript)
    assert list(state) == ["_words", "_timestamps", "_language_code", "_named_entities", "_text"]
    assert state["_words"] is words and state["_timestamps"] is timestamps
    assert state["_named_entities"] == [NamedEntity("X", 0, 5, 0.5)]
    assert state["_text"] == "Hello world"  # joined, then stripped


def test_failed_construction_stores_nothing():
    transcript = TranscriptObject.__new__(TranscriptObject)
    with pytest.raises(TypeError):
        transcript.__init__(["a"], [(0, 1)], "en", [entity(0, 1, score=1)])
    assert vars(transcript) == {}


# --- summary line --------------------------------------------------------------


@pytest.mark.parametrize(
    "words, shown",
    [
        (["Hello", "world"], "Hello world"),
        ("The quick brown fox jumps over the lazy dog".split(), "The quick brown..."),
        (["a" * 34], "..."),
        (["exactly", "twenty", "chars"], "exactly twenty chars"),
        (["tab\tand", "new\nline"], "tab and new line"),  # whitespace runs collapse
    ],
)
def test_summary_line(words, shown):
    transcript = TranscriptObject(words, [(0, 1)] * len(words), "en", None)
    expected = f"TranscriptObject(No. words: {len(words)}, language_code: 'en', text: '{shown}')"
    assert str(transcript) == expected and repr(transcript) == expected


def test_summary_line_names_the_subclass_and_reads_the_property():
    class Spoken(TranscriptObject):
        language_code = property(lambda self: "de-{}")

    transcript = Spoken(["Hallo"], [(0, 1)], "de", None)
    assert str(transcript) == "Spoken(No. words: 1, language_code: 'de-{}', text: 'Hallo')"


# --- copies and the dictionary form -------------------------------------------


def test_properties_hand_out_copies():
    transcript = TranscriptObject(["a", "b"], [(0, 1), [2, 3]], "en", [entity(0, 1)])
    for name in ("words", "timestamps", "named_entities"):
        value = getattr(transcript, name)
        assert value == getattr(transcript, name) and value is not getattr(transcript, name)
    transcript.words.append("c")
    transcript.timestamps[1].append(4)
    transcript.named_entities[0].start = 7
    assert transcript.to_dict() == transcript_dict(["a", "b"], [(0, 1), [2, 3]], [entity(0, 1)])
    assert transcript.timestamps[1] is not transcript.timestamps[1]


class Word(str):
    pass


class Stamp(tuple):
    pass


@pytest.mark.parametrize(
    "words, timestamps",
    [
        (["a", "b", "c"], [(0, 1), [1, 2], (True, 3)]),
        ([Word("a"), "b", "c"], [Stamp((0, 1)), (1, 2), (2, 3)]),
        (["a", "b", "c"], [(0, 1), (1, 2), (BIG, BIG)]),
    ],
)
def test_property_copies_match_deepcopy(words, timestamps):
    shared = [BIG * 2, BIG * 2]
    timestamps = timestamps + [shared, shared]
    words = words + ["d", "e"]
    transcript = TranscriptObject(words, timestamps, "en", None)
    for name, stored in (("words", words), ("timestamps", timestamps)):
        value, expected = getattr(transcript, name), copy.deepcopy(stored)
        assert value == expected
        assert [type(v) for v in value] == [type(v) for v in expected]
        # deepcopy keeps immutables and copies a list found twice only once.
        assert [v is s for v, s in zip(value, stored)] == [e is s for e, s in zip(expected, stored)]
    copied = transcript.timestamps
    assert copied[-1] is copied[-2] and copied[-1] is not shared


class Tagged(NamedEntity):
    pass


SHARED_RECORD = NamedEntity("PER", 0, 1, 0.5)


@pytest.mark.parametrize(
    "records",
    [
        [NamedEntity("PER", 0, 1, 0.5), NamedEntity("LOC", 2, 3, 1.0)],
        [SHARED_RECORD, SHARED_RECORD],  # one record listed twice is copied once
        [NamedEntity("PER", 0, 1, np.float64(0.5))],  # a NumPy score is copied, not shared
        [Tagged("PER", 0, 1, 0.5)],
    ],
)
def test_named_entity_copies_match_deepcopy(records):
    transcript = TranscriptObject(["a"], [(0, 1)], "en", None)
    vars(transcript)["_named_entities"] = records
    copied, expected = transcript.named_entities, copy.deepcopy(records)
    assert copied == expected and [type(c) for c in copied] == [type(e) for e in expected]
    assert [vars(c) for c in copied] == [vars(e) for e in expected]
    for c, e, r in zip(copied, expected, records):
        assert c is not r and (c.score is r.score) == (e.score is r.score)
    assert [c is copied[0] for c in copied] == [e is expected[0] for e in expected]
    assert transcript.to_dict()["named_entities"] == [dataclasses.asdict(r) for r in records]


@pytest.mark.parametrize(
    "timestamps, named_entities",
    [
        ([(0, 500), (600, 1000)], None),
        ([(0, 500), [600, 1000]], []),
        ([(0, 500), (600, 1000)], [entity(6, 11, "LOC", 0.75), entity(0, 5, "PER", 1.0)]),
    ],
)
def test_dictionary_round_trip(timestamps, named_entities):
    transcript = TranscriptObject(["Hello", "world"], timestamps, "en", named_entities)
    data = transcript.to_dict()
    assert list(data) == ["words", "timestamps", "language_code", "named_entities"]
    assert data == transcript_dict(["Hello", "world"], timestamps, named_entities)
    assert [type(t) for t in data["timestamps"]] == [type(t) for t in timestamps]
    from_json = json.loads(json.dumps(data))
    for form in (data, from_json):
        rebuilt = TranscriptObject(**form)
        assert rebuilt.to_dict() == form
        assert str(rebuilt) == str(transcript)


# --- named entities --------------------------------------------------------------


def test_named_entity_is_a_data_class_of_the_interface_fields():
    assert [f.name for f in dataclasses.fields(NamedEntity)] == ["entity_type", "start", "end", "score"]
    assert "__annotations__" not in vars(NamedEntity)
    record = NamedEntity(entity_type="ORG", start=12, end=5, score=1.0)  # start > end is not checked
    assert record == NamedEntity("ORG", 12, 5, 1.0)
    assert repr(record) == "NamedEntity(entity_type='ORG', start=12, end=5, score=1.0)"
    assert dataclasses.asdict(record) == entity(12, 5, "ORG", 1.0)
    assert NamedEntity("ORG", True, 5, 0.5).start is True


class Label(str):
    pass


@pytest.mark.parametrize(
    "fields, message",
    [
        (("ORG", 0, 1, 1), "`score` must be a float."),
        ((None, "x", 1, 1.0), "`entity_type` must be a string."),  # only the first failure
        (("ORG", 0.0, 1, 1.0), "`start` must be an integer."),
        (("ORG", 0, None, 1.0), "`end` must be an integer."),
        ((Label("ORG"), np.int64(0), 1, 1.0), "`start` must be an integer."),
    ],
)
def test_named_entity_field_types(fields, message):
    with pytest.raises(TypeError) as info:
        NamedEntity(*fields)
    assert str(info.value) == message


class Interrupting:
    """A mapping whose conversion is interrupted."""

    def keys(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "bad, wrapped",
    [
        (entity(0, 1, score=1), "TypeError('`score` must be a float.')"),
        (None, "TypeError('argument after ** must be a mapping, not NoneType')"),
        (NamedEntity("X", 0, 1, 0.5), "TypeError(\"'NamedEntity' object is not iterable\")"),
        ({"entity_type": "X", "start": 0}, "TypeError(\"NamedEntity.__init__() missing 2 required positional arguments: 'end' and 'score'\")"),
        (entity(0, 1) | {"label": "x"}, "TypeError(\"NamedEntity.__init__() got an unexpected keyword argument 'label'\")"),
        ([("entity_type", "X"), ("start", 0), ("end", 1), ("score", 1)], "TypeError('`score` must be a float.')"),
        ([1, 2], "TypeError('cannot convert dictionary update sequence element #0 to a sequence')"),
    ],
)  # fmt: skip
def test_invalid_named_entities_are_wrapped(bad, wrapped):
    with pytest.raises(TypeError) as info:
        TranscriptObject(["a"], [(0, 1)], "en", [entity(0, 1), bad])
    assert str(info.value) == f"Invalid named entity found ({wrapped})."
    assert repr(info.value.__context__) == wrapped and info.value.__cause__ is None


def test_named_entity_conversion_accepts_mappings_and_lets_base_exceptions_through():
    pairs = [("entity_type", "X"), ("start", 0), ("end", 1), ("score", 0.5)]
    transcript = TranscriptObject(["a"], [(0, 1)], "en", [pairs])
    assert transcript.named_entities == [NamedEntity("X", 0, 1, 0.5)]
    with pytest.raises(KeyboardInterrupt):
        TranscriptObject(["a"], [(0, 1)], "en", [Interrupting()])


# --- provider --------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p._get_data(None, None), "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        (lambda p: p._get_data(type("D", (dict,), {})(), None), "Argument 'data' has incorrect type (expected dict, got D)"),
        (lambda p: p._get_data({}, [0, 1]), "Argument 'roi' has incorrect type (expected tuple, got list)"),
        (lambda p: p._get_data({}), "_get_data() takes exactly 3 positional arguments (2 given)"),
        (lambda p: p._get_data(data={}), "_get_data() takes exactly 3 positional arguments (2 given)"),
    ],
)  # fmt: skip
def test_provider_argument_checks(call, message):
    with pytest.raises(TypeError) as info:
        call(_TranscriptObjectProvider())
    assert str(info.value) == message


def test_provider_reports_missing_keys():
    data = dict(HELLO_BIG_WORLD)
    del data["named_entities"]
    with pytest.raises(ValueError) as info:
        get_data(data, (0, 10))
    assert str(info.value) == "The input is missing keys required by TranscriptInterface: frozenset({'named_entities'})"


def test_provider_without_region_and_with_extra_keywords():
    transcript = _TranscriptObjectProvider()._get_data(data=HELLO_BIG_WORLD, roi=None, fps=30)
    assert transcript.to_dict() == HELLO_BIG_WORLD


def test_provider_builds_the_type_named_on_the_instance():
    class Marked(TranscriptObject):
        pass

    provider = _TranscriptObjectProvider()
    provider.SPOKEN_WORDS_TYPE = Marked
    assert type(provider._get_data(HELLO_BIG_WORLD, (600, 2000))) is Marked


@pytest.mark.parametrize(
    "roi, message",
    [
        ((1, 2, 3), "too many values to unpack (expected 2)"),
        ((1,), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
    ],
)
def test_provider_region_must_be_a_pair(roi, message):
    with pytest.raises(ValueError) as info:
        get_data(HELLO_BIG_WORLD, roi)
    assert str(info.value) == message


THREE_WORDS = transcript_dict(["one", "two", "three"], [(0, 500), (600, 1000), (1100, 1500)])


@pytest.mark.parametrize(
    "roi, kept",
    [
        ((700, 1200), ["two", "three"]),
        ((500, 599), ["one"]),  # the first word ends at 500
        ((1000, 1100), ["two", "three"]),  # one ends at 1000, the other starts at 1100
        ((0, 10000), ["one", "two", "three"]),
        ((520, 580), []),  # a pause between words
        ((1200, 700), []),  # an inverted region
        ((-100, -1), []),
        ((2000, 3000), []),
    ],
)
def test_provider_keeps_the_words_that_overlap_the_region(roi, kept):
    transcript = get_data(THREE_WORDS, roi)
    words, stamps = THREE_WORDS["words"], THREE_WORDS["timestamps"]
    assert transcript.words == kept
    assert transcript.timestamps == [stamps[words.index(w)] for w in kept]
    assert transcript.text == " ".join(kept)


def test_provider_worked_example_points_into_the_new_text():
    transcript = get_data(HELLO_BIG_WORLD, (600, 2000))
    assert transcript.text == "big world"
    (record,) = transcript.named_entities
    assert (record.start, record.end) == (4, 9)
    assert transcript.text[record.start : record.end] == "world"


# Words of THREE_WORDS: 'one two three' -> one 0..3, two 4..7, three 8..13.
@pytest.mark.parametrize(
    "roi, span, rebased",
    [
        ((0, 10000), (4, 7), (4, 7)),  # nothing dropped: unchanged
        ((700, 1200), (8, 13), (4, 9)),  # 'three' in 'two three'
        ((700, 1200), (4, 7), (0, 3)),
        ((700, 1200), (0, 7), (0, 3)),  # covers the last dropped word and the first kept one
        ((700, 1200), (3, 4), None),  # only the separator before the kept text
        ((700, 1200), (0, 3), None),  # only a dropped word
        ((600, 1000), (4, 13), (0, 3)),  # runs past the kept text: ends at its length
        ((600, 1000), (7, 8), None),  # only the separator after the kept text
        ((520, 580), (0, 3), None),  # no word kept, no entity kept
        ((520, 580), (2, 6), None),  # spans the pause
    ],
)
def test_provider_rebases_entities_on_the_kept_text(roi, span, rebased):
    data = dict(THREE_WORDS, named_entities=[entity(*span)])
    transcript = get_data(data, roi)
    if rebased is None:
        assert transcript.named_entities == []
    else:
        (record,) = transcript.named_entities
        assert (record.start, record.end) == rebased
        full = "one two three"
        assert transcript.text[record.start : record.end] in full[span[0] : span[1]]


@pytest.mark.parametrize("roi", [None, (700, 1200), (520, 580)])
def test_provider_keeps_none_entities(roi):
    assert get_data(dict(THREE_WORDS, named_entities=None), roi).named_entities is None


@pytest.mark.parametrize(
    "data, roi, error",
    [
        (HELLO_BIG_WORLD, None, None),
        (HELLO_BIG_WORLD, (600, 2000), None),
        (HELLO_BIG_WORLD, (0, 100), None),
        (dict(HELLO_BIG_WORLD, language_code=None), (600, 2000), TypeError),  # fails in the constructor
        (dict(HELLO_BIG_WORLD, named_entities=[entity(10, 15), {"start": 1}]), (600, 2000), KeyError),
        (dict(HELLO_BIG_WORLD, timestamps=[(0, 400), (500, 800), (300, 1300)]), (600, 2000), ValueError),
    ],
)
def test_provider_leaves_the_callers_data_alone(data, roi, error):
    before = copy.deepcopy(data)
    entities = data["named_entities"]
    for _ in range(2):  # the same dictionary cut twice gives the same result
        if error:
            with pytest.raises(error):
                get_data(data, roi)
        else:
            assert get_data(data, roi).to_dict() == get_data(before, roi).to_dict()
    assert data == before and data["named_entities"] is entities


def test_provider_region_of_an_empty_transcript():
    empty = TranscriptObject([], [], "en", []).to_dict()
    assert get_data(empty, None).words == []
    with pytest.raises(ValueError, match="^need more than 0 values to unpack$"):
        get_data(empty, (0, 10))


def reference_cut(data, roi):
    """The region rule written plainly with NumPy and bisect."""
    start_time, end_time = roi
    s_times, e_times = np.array(data["timestamps"]).T
    start_idx = max(0, bisect.bisect_right(e_times, start_time - 1))
    end_idx = min(len(e_times), bisect.bisect_left(s_times, end_time + 1))
    words = data["words"]
    first = len(" ".join(words[:start_idx])) + (1 if start_idx > 0 else 0)
    last = len(" ".join(words[:end_idx]))
    entities = None
    if data["named_entities"] is not None:
        entities = [
            dict(e, start=max(e["start"], first) - first, end=min(e["end"], last) - first)
            for e in data["named_entities"]
            if start_idx < end_idx and e["end"] > first and e["start"] < last
        ]
    return words[start_idx:end_idx], list(data["timestamps"][start_idx:end_idx]), entities


@pytest.mark.parametrize(
    "timestamps, roi",
    [
        ([[0, 500], [600, 1000], [1100, 1500]], (700, 1200)),  # JSON form
        ([(0, 500), (600, 1000), (BIG, BIG)], (700, BIG)),  # beyond int64
        ([(0, 500), (600, 1000), (1100, 1500)], (700.5, 1099.5)),
        ([(0, 500), (600, 1000), (1100, 1500)], (np.int64(700), np.int16(1200))),
        ([(True, True), (600, 1000), (1100, 1500)], (1, 600)),
        ([(0, 500), (600, 1000), (1100, 1500)], (-(2**63), 2**63 - 1)),
    ],
)
def test_provider_region_matches_numpy_and_bisect(timestamps, roi):
    data = transcript_dict(["one", "two", "three"], timestamps, [entity(4, 13)])
    transcript = get_data(data, roi)
    words, stamps, entities = reference_cut(data, roi)
    assert (transcript.words, transcript.timestamps) == (words, stamps)
    assert transcript.to_dict()["named_entities"] == entities


@st.composite
def transcripts(draw):
    n = draw(st.integers(0, 12))
    words = draw(st.lists(st.text("abcé", min_size=1, max_size=4), min_size=n, max_size=n))
    starts = sorted(draw(st.lists(st.integers(0, 3000), min_size=n, max_size=n)))
    lengths = draw(st.lists(st.integers(0, 400), min_size=n, max_size=n))
    ends = sorted(s + d for s, d in zip(starts, lengths))
    ends = [max(s, e) for s, e in zip(starts, ends)]
    text_length = len(" ".join(words))
    spans = draw(st.lists(st.tuples(st.integers(0, text_length), st.integers(0, text_length)), max_size=4))
    entities = [entity(min(a, b), max(a, b)) for a, b in spans]
    roi = draw(st.tuples(st.integers(-100, 3500), st.integers(-100, 3500)))
    return transcript_dict(words, list(zip(starts, ends)), entities), roi


@settings(max_examples=300, deadline=None)
@given(transcripts())
def test_provider_region_rule_on_random_transcripts(case):
    data, roi = case
    assume(data["words"])
    transcript = get_data(data, roi)
    words, stamps, entities = reference_cut(data, roi)
    assert (transcript.words, transcript.timestamps) == (words, stamps)
    assert transcript.to_dict()["named_entities"] == entities
    for record in transcript.named_entities:
        assert 0 <= record.start <= record.end <= len(transcript.text)
