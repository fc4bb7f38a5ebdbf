from dataclasses import dataclass
from typing import Any

from .data_object import DataObject
from .interfaces import NamedEntityInterface, TranscriptInterface

@dataclass
class NamedEntity(NamedEntityInterface):
    def __post_init__(self) -> None: ...

class TranscriptObject(TranscriptInterface, DataObject):
    def __init__(
        self,
        words: list[str],
        timestamps: list[tuple[int, int]] | list[list[int]],
        language_code: str,
        named_entities: list[dict[str, Any]] | None,
    ) -> None: ...
    @property
    def words(self) -> list[str]: ...
    @property
    def timestamps(self) -> list[tuple[int, int]]: ...
    @property
    def language_code(self) -> str: ...
    @property
    def named_entities(self) -> list[NamedEntity] | None: ...
    @property
    def text(self) -> str: ...
    def to_dict(self) -> dict[str, Any]: ...

class _TranscriptObjectProvider:
    SPOKEN_WORDS_TYPE: type[TranscriptObject]
    def _get_data(self, data: dict[str, Any], roi: tuple[int, int] | None, **kwargs: Any) -> TranscriptInterface: ...
