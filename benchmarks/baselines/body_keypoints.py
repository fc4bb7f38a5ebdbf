"""The pose type written as plain Python and NumPy, doing the same work with the same checks."""

import copy
from bisect import bisect_left, bisect_right
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np


@dataclass
class PlainContour:
    points: Any
    threshold: Any

    def __post_init__(self):
        self.points = np.asarray(self.points, dtype=np.uint16)

    def to_dict(self) -> dict:
        return {"points": self.points.tolist(), "threshold": self.threshold}

    def __iter__(self):
        return iter(self.to_dict().items())


class PlainPose:
    def __init__(
        self,
        bbox_array,
        pose_array,
        timestamps,
        valid_times,
        pose_mapping: Dict[str, int],
        bbox_features: List[str],
        pose_features: List[str],
        body_contours: Optional[list],
        source_width: int,
        source_height: int,
    ) -> None:
        for name, value in (("pose_mapping", pose_mapping), ("bbox_features", bbox_features), ("pose_features", pose_features)):
            if type(value) is not (dict if name == "pose_mapping" else list):
                raise TypeError(f"Argument '{name}' has incorrect type")
        for name, value in (("bbox_array", bbox_array), ("pose_array", pose_array), ("timestamps", timestamps), ("valid_times", valid_times)):
            if not isinstance(value, (np.ndarray, list)):
                raise TypeError(f"`{name}` needs to be a NumPy array or a list, got ({type(value).__name__}).")
        bbox_array, pose_array = np.array(bbox_array), np.array(pose_array)
        timestamps, valid_times = np.array(timestamps), np.array(valid_times)
        if body_contours is not None:
            body_contours = [[PlainContour(**dict(c)) for c in step] for step in body_contours]
        if pose_array.ndim != 3:
            raise ValueError(f"The pose array has to be of shape (T, K, C), got ({pose_array.shape})")
        T = len(timestamps)
        T_pose, K, C = pose_array.shape
        if T_pose != valid_times.sum():
            raise ValueError("First (time) dimension of the `pose_array` has to equal the number of True `valid_times` entries.")
        if bbox_array.shape != (T_pose, len(bbox_features)):
            raise ValueError("The bounding box array has the wrong shape.")
        if timestamps.shape != valid_times.shape:
            raise ValueError("`timestamps` and `valid_times` arrays need to share shape.")
        if not np.issubdtype(timestamps.dtype, np.integer):
            raise ValueError("`timestamps`'s elements are expected to be integers.")
        if len(pose_mapping) != K or len(pose_features) != C:
            raise ValueError("Key-points or features do not match the pose array.")
        if body_contours is not None and len(body_contours) != T_pose:
            raise ValueError("Lengths of `body_contours` and `pose_array' do not match.")
        self._T, self._K = T, K
        self._bbox_array, self._pose_array = bbox_array, pose_array
        self._timestamps, self._valid_times = timestamps, valid_times
        self._pose_mapping, self._bbox_features, self._pose_features = pose_mapping, bbox_features, pose_features
        self._body_contours = body_contours
        self._source_width, self._source_height = source_width, source_height

    @property
    def bbox_array(self) -> np.ndarray:
        dense = np.full((self._T, len(self.bbox_features)), np.nan)
        dense[self._valid_times] = self._bbox_array
        return dense

    @property
    def pose_array(self) -> np.ndarray:
        dense = np.full((self._T, self._K, len(self.pose_features)), np.nan)
        dense[self._valid_times] = self._pose_array
        return dense

    @property
    def timestamps(self) -> np.ndarray:
        return self._timestamps.copy()

    @property
    def pose_mapping(self) -> Dict[str, int]:
        return copy.deepcopy(self._pose_mapping)

    @property
    def bbox_features(self) -> List[str]:
        return copy.deepcopy(self._bbox_features)

    @property
    def pose_features(self) -> List[str]:
        return copy.deepcopy(self._pose_features)

    def __getitem__(self, roi: slice) -> "PlainPose":
        if roi.step is not None:
            raise ValueError("PoseObject does not support slicing with a step.")
        start = roi.start if roi.start else self._timestamps[0]
        stop = roi.stop if roi.stop else self._timestamps[-1]
        start_idx = bisect_right(a=self._timestamps, x=start - 1)
        end_idx = bisect_left(a=self._timestamps, x=stop + 1)
        start_sparse = sum(self._valid_times[:start_idx])
        end_sparse = sum(self._valid_times[:end_idx])
        contours = None if self._body_contours is None else self._body_contours[start_sparse:end_sparse]
        return self.__class__(
            bbox_array=self._bbox_array[start_sparse:end_sparse],
            pose_array=self._pose_array[start_sparse:end_sparse],
            timestamps=self._timestamps[start_idx:end_idx],
            valid_times=self._valid_times[start_idx:end_idx],
            pose_mapping=self._pose_mapping,
            bbox_features=self._bbox_features,
            pose_features=self._pose_features,
            body_contours=contours,
            source_width=self._source_width,
            source_height=self._source_height,
        )

    def to_dict(self) -> dict:
        contours = None
        if self._body_contours is not None:
            contours = [[c.to_dict() for c in step] for step in self._body_contours]
        return {
            "bbox_array": self._bbox_array.tolist(),
            "pose_array": self._pose_array.tolist(),
            "timestamps": self._timestamps.tolist(),
            "valid_times": self._valid_times.tolist(),
            "pose_mapping": self.pose_mapping,
            "bbox_features": self.bbox_features,
            "pose_features": self.pose_features,
            "body_contours": contours,
            "source_width": self._source_width,
            "source_height": self._source_height,
        }


class PlainPoseProvider:
    TYPE = PlainPose
    REQUIRED = frozenset(
        ["bbox_array", "pose_array", "timestamps", "valid_times", "pose_mapping", "bbox_features",
         "pose_features", "body_contours", "source_width", "source_height"]
    )  # fmt: skip

    def _get_data(self, data: dict, roi: Optional[Tuple[int, int]], **kwargs) -> PlainPose:
        if type(data) is not dict:
            raise TypeError("Argument 'data' has incorrect type")
        if roi is not None and type(roi) is not tuple:
            raise TypeError("Argument 'roi' has incorrect type")
        missing = self.REQUIRED.difference(data.keys())
        if missing:
            raise ValueError(f"The input is missing keys required by PoseInterface: {missing}")
        obj = self.TYPE(**dict(data))
        return obj if roi is None else obj[slice(*roi)]
