"""Plain Python/NumPy transcript object and provider: the baseline of bench_spoken_words."""

import textwrap
from bisect import bisect_left, bisect_right
from copy import deepcopy
from dataclasses import asdict, dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from velmora_types.data_object import DataObject
from velmora_types.interfaces import NamedEntityInterface, TranscriptInterface


@dataclass
class NamedEntity(NamedEntityInterface):
    def __post_init__(self):
        if not isinstance(self.entity_type, str):
            raise TypeError("`entity_type` must be a string.")
        if not isinstance(self.start, int):
            raise TypeError("`start` must be an integer.")
        if not isinstance(self.end, int):
            raise TypeError("`end` must be an integer.")
        if not isinstance(self.score, float):
            raise TypeError("`score` must be a float.")


class TranscriptObject(TranscriptInterface, DataObject):
    def __init__(self, words: List[str], timestamps: List[Tuple[int, int]], language_code: str,
                 named_entities: Optional[List[Dict[str, Any]]]) -> None:
        if type(words) is not list or type(timestamps) is not list or type(language_code) is not str:
            raise TypeError("wrong argument type")
        if named_entities is not None and type(named_entities) is not list:
            raise TypeError("wrong argument type")
        if not all(isinstance(word, str) for word in words):
            raise TypeError("All `words` are expected to be of type (str).")
        for pair in timestamps:
            if not isinstance(pair, (tuple, list)) or len(pair) != 2:
                raise ValueError("All `timestamps` need to be 2-element tuples.")
            if not (isinstance(pair[0], int) and isinstance(pair[1], int)):
                raise TypeError("All `timestamps` values need to be integers.")
        if len(words) != len(timestamps):
            raise ValueError(f"`words` and `timestamps` lists are of different lengths "
                             f"({len(words)} != {len(timestamps)}).")
        array = np.array(timestamps)
        if not (np.sort(array, axis=0) == array).all():
            raise ValueError("Not all timestamps are monotonically increasing: t(n) > t(n+k)")
        if (np.diff(array, axis=-1) < 0).any():
            raise ValueError("Not all timestamps are monotonically increasing: start > end ")
        entities = None
        if named_entities is not None:
            entities = []
            for entity in named_entities:
                try:
                    entities.append(NamedEntity(**entity))
                except Exception as error:
                    raise TypeError(f"Invalid named entity found ({error!r}).")
        self._words = words
        self._timestamps = timestamps
        self._language_code = language_code
        self._named_entities = entities
        self._text = " ".join(words).strip()

    @property
    def words(self) -> List[str]:
        return deepcopy(self._words)

    @property
    def timestamps(self) -> List[Tuple[int, int]]:
        return deepcopy(self._timestamps)

    @property
    def language_code(self) -> str:
        return deepcopy(self._language_code)

    @property
    def named_entities(self) -> Optional[List[NamedEntity]]:
        return None if self._named_entities is None else deepcopy(self._named_entities)

    @property
    def text(self) -> str:
        return deepcopy(self._text)

    def __str__(self) -> str:
        short = textwrap.shorten(self._text, width=20, placeholder="...")
        return (type(self).__name__ + "(No. words: {}, language_code: '{}', text: '{}')").format(
            len(self._words), self.language_code, short)

    __repr__ = __str__

    def to_dict(self) -> dict:
        entities = self.named_entities
        return {
            "words": self.words,
            "timestamps": self.timestamps,
            "language_code": self.language_code,
            "named_entities": None if entities is None else [asdict(e) for e in entities],
        }


class _TranscriptObjectProvider:
    SPOKEN_WORDS_TYPE = TranscriptObject

    def _get_data(self, data: dict, roi: Optional[Tuple[int, int]], **kwargs) -> TranscriptInterface:
        missing = TranscriptInterface.__abstractmethods__.difference(data.keys())
        if missing:
            raise ValueError(f"The input is missing keys required by TranscriptInterface: {missing}")
        data = dict(data)
        if roi is not None:
            start_time, end_time = roi
            s_times, e_times = np.array(data["timestamps"]).T
            start_idx = max(0, bisect_right(a=e_times, x=start_time - 1))
            end_idx = min(len(e_times), bisect_left(a=s_times, x=end_time + 1))
            words = data["words"]
            first = len(" ".join(words[:start_idx])) + (1 if start_idx > 0 else 0)
            end_text_idx = len(" ".join(words[:end_idx]))
            entities = data.get("named_entities")
            if entities is not None:
                entities = [
                    dict(e, start=max(e["start"], first) - first, end=min(e["end"], end_text_idx) - first)
                    for e in entities
                    if start_idx < end_idx and e["end"] > first and e["start"] < end_text_idx
                ]
            data["named_entities"] = entities
            data["words"] = words[start_idx:end_idx]
            data["timestamps"] = data["timestamps"][start_idx:end_idx]
        return self.SPOKEN_WORDS_TYPE(**data)
