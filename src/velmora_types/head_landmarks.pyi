from typing import Any

import numpy as np
import numpy.typing as npt

from .data_object import DataObject
from .interfaces import FaceInterface

class FaceObject(FaceInterface, DataObject):
    # `face_features` is declared optional, but None is refused when its length is taken.
    def __init__(
        self,
        face_array: npt.NDArray[Any] | list[Any],
        timestamps: npt.NDArray[np.integer[Any]] | list[int],
        blendshapes_array: npt.NDArray[Any] | list[Any] | None,
        rotation_array: npt.NDArray[Any] | list[Any] | None,
        blendshapes_features: list[str] | None,
        face_features: list[str],
        rotation_features: list[str] | None,
    ) -> None: ...
    @property
    def face_array(self) -> npt.NDArray[Any]: ...
    @property
    def timestamps(self) -> npt.NDArray[np.integer[Any]]: ...
    @property
    def blendshapes_array(self) -> npt.NDArray[Any] | None: ...
    @property
    def rotation_array(self) -> npt.NDArray[Any] | None: ...
    @property
    def face_features(self) -> list[str]: ...
    @property
    def blendshapes_features(self) -> list[str] | None: ...
    @property
    def rotation_features(self) -> list[str] | None: ...
    def to_dict(self) -> dict[str, Any]: ...

class _FaceObjectProvider:
    HEAD_LANDMARKS_TYPE: type[FaceObject]
    def _get_data(self, data: dict[str, Any], roi: tuple[int, int] | None, **kwargs: Any) -> FaceInterface: ...
