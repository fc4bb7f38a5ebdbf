"""TranscriptObject of 20,000 words (one named entity every 40 words), native against the
plain Python/NumPy baseline in the same run.

    PYTHONPATH=src python benchmarks/bench_spoken_words.py

Reports the constructor and the provider from the dictionary form (as to_dict makes it,
and after a JSON round trip, where the pairs are lists), a region-of-interest cut, the
copying properties against copy.deepcopy of the stored values, and to_dict.
"""

import copy
import json

from baselines import spoken_words as baseline
from harness import compare
from velmora_types import spoken_words as native

WORDS, ENTITY_EVERY = 20_000, 40


def dictionary_form():
    words = [f"word{i % 97}," if i % 7 == 0 else f"w{i % 113}" for i in range(WORDS)]
    timestamps = [(300 * i, 300 * i + 250) for i in range(WORDS)]
    offsets, position = [], 0
    for word in words:
        offsets.append(position)
        position += len(word) + 1
    entities = [
        {"entity_type": "PER", "start": offsets[i], "end": offsets[i + 1] + len(words[i + 1]), "score": 0.875}
        for i in range(0, WORDS - 1, ENTITY_EVERY)
    ]
    return native.TranscriptObject(words, timestamps, "en", entities).to_dict()


def main():
    data = dictionary_form()
    json_data = json.loads(json.dumps(data))
    region = (600_000, 4_800_000)  # the words from 2,000 to 16,000
    transcript = {m: m.TranscriptObject(**data) for m in (native, baseline)}
    rows = []
    for label, form in (("tuples", data), ("JSON lists", json_data)):
        rows += [
            (f"constructor, {label}", lambda f=form: native.TranscriptObject(**f),
             lambda f=form: baseline.TranscriptObject(**f), 20),
            (f"provider roi None, {label}", lambda f=form: native._TranscriptObjectProvider()._get_data(f, None),
             lambda f=form: baseline._TranscriptObjectProvider()._get_data(f, None), 20),
            (f"provider roi cut, {label}", lambda f=form: native._TranscriptObjectProvider()._get_data(f, region),
             lambda f=form: baseline._TranscriptObjectProvider()._get_data(f, region), 20),
        ]
    stored = transcript[native]
    for name in ("words", "timestamps", "named_entities"):
        rows.append((f"{name} property vs copy.deepcopy", lambda n=name: getattr(stored, n),
                     lambda n=name: copy.deepcopy(getattr(stored, "_" + n)), 20))
    rows.append(("to_dict", transcript[native].to_dict, transcript[baseline].to_dict, 10))
    return compare([(f"transcript: {name}", *rest) for name, *rest in rows])


if __name__ == "__main__":
    main()
