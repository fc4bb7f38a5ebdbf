from collections.abc import Generator, Iterable
from dataclasses import dataclass
from fractions import Fraction
from io import BytesIO
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt
from av.audio.frame import AudioFrame
from av.container import InputContainer

from .data_object import DataObject
from .interfaces import AudioInterface

_T = TypeVar("_T")

@dataclass
class SampleFormatInfo:
    # The lookup stores NumPy scalar types (np.int16, ...), which NumPy takes as dtypes.
    dtype: npt.DTypeLike
    norm_factor: float

class AudioObject(AudioInterface, DataObject):
    # A list passes when NumPy makes a float32 array of it (float32 arrays or scalars).
    def __init__(
        self,
        audio_array: npt.NDArray[np.float32] | list[Any],
        timestamps: npt.NDArray[np.integer[Any]] | list[tuple[int, int]],
        time_base: Fraction | tuple[int, int] | list[int],
        sampling_rate: int,
        sample_format: str,
        codec_name: str,
        layout: str,
    ) -> None: ...
    @property
    def audio_array(self) -> npt.NDArray[np.float32]: ...
    @property
    def timestamps(self) -> npt.NDArray[np.integer[Any]]: ...
    @property
    def time_base(self) -> Fraction: ...
    @property
    def sampling_rate(self) -> int: ...
    @property
    def sample_format(self) -> str: ...
    @property
    def codec_name(self) -> str: ...
    @property
    def layout(self) -> str: ...

class _AudioObjectProvider:
    SOUND_SIGNAL_TYPE: type[AudioObject]
    layout: str | None
    sample_format: str | None
    sampling_rate: int | None
    group_size: int | None
    stream_index: int
    group_frames: bool
    resample_frames: bool
    def __init__(
        self,
        stream_index: int,
        sampling_rate: int | None,
        sample_format: str | None,
        layout: str | None,
        group_size: int | None,
        **kwargs: Any,
    ) -> None: ...
    def _get_data(self, data: InputContainer, roi: tuple[int, int] | None, **kwargs: Any) -> AudioInterface: ...
    @staticmethod
    def _ignore_invalid_frames(frames: Iterable[_T]) -> Generator[_T, None, None]: ...
    @staticmethod
    def _calculate_weighted_pts(pts_queue: list[tuple[int, int]]) -> int | None: ...
    @classmethod
    def _group_frames(cls, frames: Iterable[AudioFrame], group_size: int) -> Generator[AudioFrame, None, None]: ...
    @staticmethod
    def _resample_frames(
        frames: Iterable[AudioFrame], layout: str, sample_format: str, sampling_rate: int | None
    ) -> Generator[AudioFrame, None, None]: ...
    @staticmethod
    def _read_frames(frames: Iterable[AudioFrame], start: int, end: int) -> tuple[BytesIO, list[tuple[int, int]]]: ...
    @classmethod
    def _format_audio_array(cls, buffer: BytesIO, layout: str, sample_format: str) -> npt.NDArray[np.float32]: ...
    @staticmethod
    def _get_layout_channels(layout: str) -> int: ...
    @staticmethod
    def _get_format_info(sample_format: str) -> SampleFormatInfo: ...
