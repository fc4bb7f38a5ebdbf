import multiprocessing
import pickle
from fractions import Fraction

import av
import numpy as np
import pytest

from media_files import write_audio, write_video
from velmora_types import body_keypoints, frame_stream, head_landmarks, scalar_measure, sound_signal, spoken_words

PROTOCOLS = [0, 2, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL]


def pose():
    return body_keypoints.PoseObject(
        bbox_array=np.arange(8.0).reshape(2, 4),
        pose_array=np.arange(12.0).reshape(2, 2, 3),
        timestamps=[0, 40, 80],
        valid_times=[True, False, True],
        pose_mapping={"nose": 0, "left_eye": 1},
        bbox_features=["origin_x", "origin_y", "height", "width"],
        pose_features=["x", "y", "confidence"],
        body_contours=[[{"points": [[1, 2], [3, 4]], "threshold": 0.5}], []],
        source_width=640,
        source_height=480,
    )


def face(with_optional=True):
    return head_landmarks.FaceObject(
        face_array=np.arange(12, dtype=np.float32).reshape(2, 2, 3),
        timestamps=[0, 40],
        blendshapes_array=np.ones((2, 2)) if with_optional else None,
        rotation_array=np.zeros((2, 3)) if with_optional else None,
        blendshapes_features=["blink", "smile"] if with_optional else None,
        face_features=["x", "y", "z"],
        rotation_features=["yaw", "pitch", "roll"] if with_optional else None,
    )


def transcript(entities=True):
    return spoken_words.TranscriptObject(
        words=["hello", "world"],
        timestamps=[(0, 400), (450, 900)],
        language_code="en",
        named_entities=[{"entity_type": "LOC", "start": 1, "end": 1, "score": 0.9}] if entities else None,
    )


def audio():
    return sound_signal.AudioObject(
        audio_array=np.arange(8, dtype=np.float32).reshape(2, 4),
        timestamps=[(0, 0), (2, 2)],
        time_base=(1, 44100),
        sampling_rate=44100,
        sample_format="fltp",
        codec_name="aac",
        layout="stereo",
    )


def frame(pts=3):
    return frame_stream.VideoFrame(array=np.arange(24, dtype=np.uint8).reshape(2, 4, 3), pts=pts, dts=None)


def video(frames):
    return frame_stream.VideoObject(frames, 25, "rgb24", 2, 4, Fraction(1, 25), "mpeg4", 1000, 0.08)


DATA_OBJECTS = {
    "metric": lambda: scalar_measure.MetricObject("loudness", 3.5, "dB", None),
    "pose": pose,
    "pose_array": lambda: pose().pose_array,
    "body_contour": lambda: body_keypoints.BodyContour(np.array([[1, 2], [3, 4]]), 0.5),
    "face": face,
    "face_without_optional_arrays": lambda: face(with_optional=False),
    "transcript": transcript,
    "transcript_without_entities": lambda: transcript(entities=False),
    "named_entity": lambda: spoken_words.NamedEntity("PER", 0, 1, 0.25),
    "audio": audio,
    "sample_format_info": lambda: sound_signal._AudioObjectProvider._get_format_info("s16"),
    "video_frame": frame,
    "video_of_a_list": lambda: video([frame(0), frame(1)]),
    "video_of_a_tuple": lambda: video((frame(0),)),
    # Providers hold only their configuration and travel to workers as well.
    "pose_provider": body_keypoints._PoseObjectProvider,
    "audio_provider": lambda: sound_signal._AudioObjectProvider(0, 16000, "s16", "mono", 1024, extra=1),
    "video_provider": lambda: frame_stream._VideoObjectProvider(0, "rgb24", 90, 16, 24),
}


def assert_same(a, b):
    """Same type and, recursively, equal state (arrays: dtype, shape and values, NaN equal to NaN)."""
    assert type(a) is type(b)
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
        assert_same(getattr(a, "__dict__", {}), getattr(b, "__dict__", {}))
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same(a[key], b[key])
    elif hasattr(a, "__dict__") and not isinstance(a, type):
        assert_same(vars(a), vars(b))
    else:
        assert a == b


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("make", DATA_OBJECTS.values(), ids=DATA_OBJECTS.keys())
def test_round_trip_keeps_type_and_state(make, protocol):
    original = make()
    copy = pickle.loads(pickle.dumps(original, protocol))
    assert_same(original, copy)
    if type(original).__str__ is not object.__str__:
        assert str(copy) == str(original)


def test_restored_objects_behave_like_the_originals():
    restored_pose = pickle.loads(pickle.dumps(pose()))
    assert bool(restored_pose == pose())
    np.testing.assert_array_equal(restored_pose.pose_array["left_eye"], pose().pose_array["left_eye"])
    assert restored_pose.to_dict() == pose().to_dict()
    # The keypoint names travel with a pose array of its own.
    restored_array = pickle.loads(pickle.dumps(pose().pose_array, pickle.HIGHEST_PROTOCOL))
    np.testing.assert_array_equal(restored_array[["left_eye", "nose"]], pose().pose_array[["left_eye", "nose"]])
    # An array NumPy derived from a pose array has no names and pickles as NumPy's.
    derived = pickle.loads(pickle.dumps(pose().pose_array + 1))
    assert type(derived) is body_keypoints.PoseArray and not hasattr(derived, "_pose_mapping")
    assert pickle.loads(pickle.dumps(transcript())).text == "hello world"
    assert pickle.loads(pickle.dumps(face())).to_dict() == face().to_dict()
    frames = list(pickle.loads(pickle.dumps(video([frame(0), frame(1)]))).frames)
    assert [f.pts for f in frames] == [0, 1]


def generated_frames():
    yield frame(0)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_video_object_over_a_generator_is_refused_with_the_reason(protocol):
    video_object = video(generated_frames())
    with pytest.raises(TypeError, match=r"cannot pickle 'VideoObject' object: its frames are a generator"):
        pickle.dumps(video_object, protocol)
    # The refusal read nothing from the generator.
    assert [f.pts for f in video_object.frames] == [0]


def test_decoded_media_objects(tmp_path):
    audio_path = write_audio(tmp_path / "tone.wav")
    decoded = sound_signal._AudioObjectProvider(0, None, None, None, None)._get_data(av.open(audio_path), None)
    assert_same(decoded, pickle.loads(pickle.dumps(decoded)))

    video_path = write_video(tmp_path / "clip.mp4", frames=4)
    lazy = frame_stream._VideoObjectProvider(0, "rgb24", None, None, None)._get_data(av.open(video_path), None)
    with pytest.raises(TypeError, match="decodes on demand"):
        pickle.dumps(lazy)
    frames = list(lazy.frames)
    assert len(frames) == 4
    collected = frame_stream.VideoObject(frames, lazy.framerate, lazy.pixel_format, lazy.height, lazy.width,
                                         lazy.time_base, lazy.codec_name, lazy.bit_rate, lazy.duration)
    assert_same(collected, pickle.loads(pickle.dumps(collected)))


def decode_in_worker(path):
    provider = sound_signal._AudioObjectProvider(0, 8000, "s16", "mono", None)
    return provider, provider._get_data(av.open(path), (0, 250))


def test_results_cross_a_process_pool(tmp_path):
    path = write_audio(tmp_path / "tone.wav")
    pose_provider = body_keypoints._PoseObjectProvider()
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        provider, remote = pool.apply(decode_in_worker, (path,))
        # A provider's bound method is sent as the task itself.
        remote_pose = pool.apply(pose_provider._get_data, (pose().to_dict(), (0, 50)))
    assert type(provider) is sound_signal._AudioObjectProvider
    assert_same(remote, decode_in_worker(path)[1])
    assert_same(remote_pose, pose_provider._get_data(pose().to_dict(), (0, 50)))
