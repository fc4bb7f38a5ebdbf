"""Plain Python/NumPy face object and provider: the baseline of bench_head_landmarks."""

from bisect import bisect_right
from copy import deepcopy
from typing import List, Optional, Tuple, Union

import numpy as np

from velmora_types.data_object import DataObject
from velmora_types.interfaces import FaceInterface


def _optional_step_array(value, features, steps, name, features_name, shape_text):
    if value is None:
        return None
    if not isinstance(value, (np.ndarray, list)):
        raise TypeError(f"`{name}` needs to be a NumPy array or a list, got ({type(value).__name__}).")
    value = np.array(value)
    if value.ndim != 2:
        raise ValueError(f"`{name}` has to be of shape {shape_text}, got ({value.shape}).")
    rows, columns = value.shape
    if rows != steps:
        raise ValueError(f"The time dimension of the `{name}` does not match the time dimension of the "
                         f"`face_array` ({rows} != {steps}).")
    if features is None:
        raise ValueError(f"If `{name}` is provided, `{features_name}` must be set.")
    if columns != len(features):
        raise ValueError(f"The number of `{name}` features does not match the length of `{features_name}`.")
    return value


class FaceObject(FaceInterface, DataObject):
    def __init__(self, face_array: Union[np.ndarray, list], timestamps: Union[np.ndarray, list],
                 blendshapes_array: Optional[Union[np.ndarray, list]],
                 rotation_array: Optional[Union[np.ndarray, list]],
                 blendshapes_features: Optional[List[str]], face_features: Optional[List[str]],
                 rotation_features: Optional[List[str]]) -> None:
        for name, value in (("blendshapes_features", blendshapes_features), ("face_features", face_features),
                            ("rotation_features", rotation_features)):
            if value is not None and type(value) is not list:
                raise TypeError(f"Argument '{name}' has incorrect type (expected list, got {type(value).__name__})")
        for name, value in (("face_array", face_array), ("timestamps", timestamps)):
            if not isinstance(value, (np.ndarray, list)):
                raise TypeError(f"`{name}` needs to be a NumPy array or a list, got ({type(value).__name__}).")
        face_array = np.array(face_array)
        timestamps = np.array(timestamps)
        if face_array.ndim != 3:
            raise ValueError(f"`face_array` has to be of shape (T, K, C), got ({face_array.shape}).")
        steps, channels = face_array.shape[0], face_array.shape[-1]
        if channels != len(face_features):
            raise ValueError("Channel dimension of the `face_array` has to match the number of `face_features` "
                             f"({len(face_features)}), got ({channels}).")
        if timestamps.shape != (steps,):
            raise ValueError(f"The timestamps array has to be of shape (T,) ,got {timestamps.shape}.")
        if not np.issubdtype(timestamps.dtype, np.integer):
            raise ValueError(f"`timestamps`'s elements are expected to be integers, got ({timestamps.dtype}).")
        blendshapes_array = _optional_step_array(blendshapes_array, blendshapes_features, steps,
                                                 "blendshapes_array", "blendshapes_features", "(T,B)")
        rotation_array = _optional_step_array(rotation_array, rotation_features, steps,
                                              "rotation_array", "rotation_features", "(T,3)")
        self._face_array = face_array
        self._timestamps = timestamps
        self._blendshapes_array = blendshapes_array
        self._rotation_array = rotation_array
        self._face_features = face_features
        self._blendshapes_features = blendshapes_features
        self._rotation_features = rotation_features

    @property
    def face_array(self) -> np.ndarray:
        return self._face_array.copy()

    @property
    def timestamps(self) -> np.ndarray:
        return self._timestamps.copy()

    @property
    def blendshapes_array(self) -> Optional[np.ndarray]:
        return None if self._blendshapes_array is None else self._blendshapes_array.copy()

    @property
    def rotation_array(self) -> Optional[np.ndarray]:
        return None if self._rotation_array is None else self._rotation_array.copy()

    @property
    def face_features(self) -> List[str]:
        return deepcopy(self._face_features)

    @property
    def blendshapes_features(self) -> Optional[List[str]]:
        return deepcopy(self._blendshapes_features)

    @property
    def rotation_features(self) -> Optional[List[str]]:
        return deepcopy(self._rotation_features)

    def to_dict(self) -> dict:
        blendshapes = None if self.blendshapes_array is None else self.blendshapes_array.tolist()
        rotation = None if self.rotation_array is None else self.rotation_array.tolist()
        return {
            "face_array": self.face_array.tolist(),
            "timestamps": self.timestamps.tolist(),
            "blendshapes_array": blendshapes,
            "rotation_array": rotation,
            "face_features": self.face_features,
            "blendshapes_features": self.blendshapes_features,
            "rotation_features": self.rotation_features,
        }


class _FaceObjectProvider:
    HEAD_LANDMARKS_TYPE = FaceObject

    def _get_data(self, data: dict, roi: Optional[Tuple[int, int]], **kwargs) -> FaceInterface:
        missing = FaceInterface.__abstractmethods__.difference(data.keys())
        if missing:
            raise ValueError(f"The input is missing keys required by FaceInterface: {missing}")
        data = dict(data)
        if roi is not None:
            start_time, end_time = roi
            stamps = data["timestamps"]
            start = max(0, bisect_right(a=stamps, x=start_time - 1))
            end = min(len(stamps), bisect_right(a=stamps, x=end_time))
            for key in ("face_array", "timestamps", "blendshapes_array", "rotation_array"):
                value = data[key]
                if value is not None:
                    if end <= start and isinstance(value, list):
                        value = np.array(value)
                    data[key] = value[start:end]
        return self.HEAD_LANDMARKS_TYPE(**data)
