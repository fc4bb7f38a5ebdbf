from collections.abc import Generator, Iterable
from dataclasses import dataclass
from fractions import Fraction
from typing import Any, SupportsFloat, SupportsIndex

from av.container import InputContainer
from av.video.stream import VideoStream

from .data_object import DataObject
from .interfaces import VideoFrameInterface, VideoInterface

@dataclass
class VideoFrame(VideoFrameInterface): ...

class VideoObject(VideoInterface, DataObject):
    # `framerate` and `duration` take anything float() converts from a number
    # (int, Fraction, NumPy scalars) and are stored as floats.
    def __init__(
        self,
        frames: Iterable[VideoFrame],
        framerate: SupportsFloat | SupportsIndex,
        pixel_format: str,
        height: int,
        width: int,
        time_base: Fraction | tuple[int, int] | list[int],
        codec_name: str,
        bit_rate: int,
        duration: SupportsFloat | SupportsIndex,
    ) -> None: ...
    @property
    def frames(self) -> Generator[VideoFrame, None, None]: ...
    @property
    def framerate(self) -> float: ...
    @property
    def pixel_format(self) -> str: ...
    @property
    def height(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def time_base(self) -> Fraction: ...
    @property
    def codec_name(self) -> str: ...
    @property
    def bit_rate(self) -> int: ...
    @property
    def duration(self) -> float: ...

class _VideoObjectProvider:
    FRAME_STREAM_TYPE: type[VideoObject]
    SUPPORTED_ROTATION: list[int]
    SUPPORTED_PIXEL_FORMATS: list[str]
    stream_index: int
    pixel_format: str | None
    rotation: int | None
    height: int | None
    width: int | None
    def __init__(
        self,
        stream_index: int,
        pixel_format: str | None,
        rotation: int | None,
        height: int | None,
        width: int | None,
        **kwargs: Any,
    ) -> None: ...
    def _get_data(self, data: InputContainer, roi: tuple[int, int] | None, **kwargs: Any) -> VideoInterface: ...
    @staticmethod
    def _read_frame_rotation(video_stream: VideoStream) -> int: ...
    @staticmethod
    def _decode_frames(
        video_stream: VideoStream,
        start_pts: int,
        end_pts: int,
        rotation: int,
        pixel_format: str,
        height: int,
        width: int,
    ) -> Generator[VideoFrame, None, None]: ...
