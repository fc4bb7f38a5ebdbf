"""The pipeline's abstract interfaces and the bases of its small records.

The abstract members of ``PoseInterface``, ``FaceInterface`` and
``TranscriptInterface`` are exactly the keys of their types' dictionary forms:
their providers report the members missing from an input dictionary.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

if TYPE_CHECKING:
    import numpy as np


class MetricInterface(ABC):
    """A named scalar measured over a whole recording."""

    @property
    @abstractmethod
    def name(self) -> str: ...

    @property
    @abstractmethod
    def value(self): ...

    @property
    @abstractmethod
    def unit(self) -> Optional[str]: ...

    @property
    @abstractmethod
    def description(self) -> Optional[str]: ...


class PoseInterface(ABC):
    """Body keypoints and bounding boxes per time step."""

    @property
    @abstractmethod
    def bbox_array(self) -> np.ndarray: ...

    @property
    @abstractmethod
    def pose_array(self) -> np.ndarray: ...

    @property
    @abstractmethod
    def timestamps(self) -> np.ndarray: ...

    @property
    @abstractmethod
    def valid_times(self) -> np.ndarray: ...

    @property
    @abstractmethod
    def pose_mapping(self) -> dict: ...

    @property
    @abstractmethod
    def bbox_features(self) -> list: ...

    @property
    @abstractmethod
    def pose_features(self) -> list: ...

    @property
    @abstractmethod
    def body_contours(self) -> Any: ...

    @property
    @abstractmethod
    def source_width(self) -> int: ...

    @property
    @abstractmethod
    def source_height(self) -> int: ...


class FaceInterface(ABC):
    """Face landmarks per time step, with optional blendshapes and head rotation."""

    @property
    @abstractmethod
    def face_array(self) -> np.ndarray: ...

    @property
    @abstractmethod
    def timestamps(self) -> np.ndarray: ...

    @property
    @abstractmethod
    def blendshapes_array(self) -> Optional[np.ndarray]: ...

    @property
    @abstractmethod
    def rotation_array(self) -> Optional[np.ndarray]: ...

    @property
    @abstractmethod
    def face_features(self) -> list: ...

    @property
    @abstractmethod
    def blendshapes_features(self) -> Optional[list]: ...

    @property
    @abstractmethod
    def rotation_features(self) -> Optional[list]: ...


class TranscriptInterface(ABC):
    """Timed words with their language and named entities."""

    @property
    @abstractmethod
    def words(self) -> list: ...

    @property
    @abstractmethod
    def timestamps(self) -> list: ...

    @property
    @abstractmethod
    def language_code(self) -> Optional[str]: ...

    @property
    @abstractmethod
    def named_entities(self) -> Optional[list]: ...


class AudioInterface(ABC):
    """A decoded audio signal with its frame timestamps and stream facts."""

    @property
    @abstractmethod
    def audio_array(self) -> np.ndarray: ...

    @property
    @abstractmethod
    def timestamps(self) -> np.ndarray: ...

    @property
    @abstractmethod
    def time_base(self): ...

    @property
    @abstractmethod
    def sampling_rate(self) -> int: ...

    @property
    @abstractmethod
    def sample_format(self) -> str: ...

    @property
    @abstractmethod
    def codec_name(self) -> str: ...

    @property
    @abstractmethod
    def layout(self) -> str: ...


class VideoInterface(ABC):
    """A lazily decoded stream of video frames with its stream facts."""

    @property
    @abstractmethod
    def frames(self): ...

    @property
    @abstractmethod
    def framerate(self) -> float: ...

    @property
    @abstractmethod
    def pixel_format(self) -> str: ...

    @property
    @abstractmethod
    def height(self) -> int: ...

    @property
    @abstractmethod
    def width(self) -> int: ...

    @property
    @abstractmethod
    def time_base(self): ...

    @property
    @abstractmethod
    def codec_name(self) -> str: ...

    @property
    @abstractmethod
    def bit_rate(self) -> int: ...

    @property
    @abstractmethod
    def duration(self) -> float: ...


@dataclass
class BodyContourInterface:
    """One body contour: its points and the threshold that produced it."""

    points: Any
    threshold: Any


@dataclass
class NamedEntityInterface:
    """A named entity of a transcript: its type, character span and score."""

    entity_type: str
    start: int
    end: int
    score: float


@dataclass
class VideoFrameInterface:
    """One decoded video frame with its timestamps."""

    array: np.ndarray
    pts: int
    dts: Optional[int]
