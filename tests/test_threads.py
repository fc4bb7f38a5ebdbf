"""Providers run from several threads on containers of their own give what they
give one after another, and the long native loops let other threads run."""

import threading
from concurrent.futures import ThreadPoolExecutor

import av
import numpy as np
import pytest

from media_files import write_audio, write_video
from velmora_types import body_keypoints, frame_stream, head_landmarks, sound_signal, spoken_words

THREADS = 4

# (file settings, provider configuration, region of interest)
AUDIO_JOBS = [
    ({"rate": 16000, "layout": "mono"}, (0, None, None, None, None), None),
    ({"rate": 44100, "layout": "stereo", "tone": 330}, (0, 16000, "s16", "mono", None), (100, 400)),
    ({"rate": 22050, "layout": "stereo", "codec": "aac"}, (0, None, "s32", "stereo", 4096), None),
    ({"rate": 48000, "layout": "5.1", "seconds": 0.2}, (0, 8000, "dbl", "stereo", 2048), (0, 150)),
    ({"rate": 8000, "layout": "mono", "codec": "libopus", "seconds": 0.3}, (0, None, "flt", None, None), None),
]

VIDEO_JOBS = [
    ({"codec": "mpeg4"}, ("rgb24", None, None, None), None),
    ({"codec": "libx264", "shade": 40}, ("bgr24", 90, None, None), None),
    ({"codec": "mpeg4", "size": (48, 64), "shade": 90}, ("rgb24", 270, 24, 40), (80, 240)),
    ({"codec": "libvpx", "shade": 150}, ("rgb24", 180, 20, 30), None),
]


def run_threaded(job, inputs):
    """job(*args) for every entry of inputs: once one after another, then from THREADS
    threads at once, each input twice; returns both sets of results in input order."""
    sequential = [job(*args) for args in inputs]
    with ThreadPoolExecutor(THREADS) as pool:
        concurrent = list(pool.map(lambda args: job(*args), inputs * 2))
    return sequential * 2, concurrent


def decode_audio(path, configuration, roi):
    provider = sound_signal._AudioObjectProvider(*configuration)
    audio = provider._get_data(av.open(path), roi)
    return audio.audio_array, audio.timestamps, audio.sampling_rate, audio.sample_format, audio.layout


def decode_video(path, configuration, roi):
    video = frame_stream._VideoObjectProvider(0, *configuration)._get_data(av.open(path), roi)
    return [(frame.array, frame.pts) for frame in video.frames], (video.height, video.width)


def assert_same_results(expected, actual):
    assert len(expected) == len(actual)
    for one, other in zip(expected, actual):
        if isinstance(one, np.ndarray):
            assert one.dtype == other.dtype
            np.testing.assert_array_equal(one, other)
        elif isinstance(one, (list, tuple)):
            assert_same_results(one, other)
        else:
            assert one == other


@pytest.fixture(scope="module")
def audio_inputs(tmp_path_factory):
    root = tmp_path_factory.mktemp("threads_audio")
    return [(write_audio(root / f"audio{i}.mkv", **settings), configuration, roi)
            for i, (settings, configuration, roi) in enumerate(AUDIO_JOBS)]


@pytest.fixture(scope="module")
def video_inputs(tmp_path_factory):
    root = tmp_path_factory.mktemp("threads_video")
    return [(write_video(root / f"video{i}.mkv", **settings), configuration, roi)
            for i, (settings, configuration, roi) in enumerate(VIDEO_JOBS)]


def test_audio_providers_in_threads(audio_inputs):
    sequential, concurrent = run_threaded(decode_audio, audio_inputs)
    assert all(result[0].size for result in sequential)
    assert_same_results(sequential, concurrent)


def test_video_providers_in_threads(video_inputs):
    sequential, concurrent = run_threaded(decode_video, video_inputs)
    assert all(len(frames) for frames, _ in sequential)
    assert_same_results(sequential, concurrent)


def test_interleaved_frame_generators_in_threads(video_inputs):
    """Threads that take turns pulling from their own generators, frame by frame."""
    expected = [decode_video(*args)[0] for args in video_inputs]
    barrier = threading.Barrier(len(video_inputs))

    def pull(path, configuration, roi):
        video = frame_stream._VideoObjectProvider(0, *configuration)._get_data(av.open(path), roi)
        frames = []
        for frame in video.frames:
            if len(frames) < 2:  # every thread has a generator part way through at once
                barrier.wait(timeout=30)
            frames.append((frame.array, frame.pts))
        return frames

    with ThreadPoolExecutor(len(video_inputs)) as pool:
        actual = list(pool.map(lambda args: pull(*args), video_inputs))
    assert_same_results(expected, actual)


def big_pose(steps, seed):
    rng = np.random.default_rng(seed)
    flags = rng.random(steps) < 0.7
    count = int(flags.sum())
    return body_keypoints.PoseObject(
        bbox_array=rng.random((count, 4)),
        pose_array=rng.random((count, 17, 3)),
        timestamps=np.arange(steps) * 40,
        valid_times=flags,
        pose_mapping={f"k{i}": i for i in range(17)},
        bbox_features=["origin_x", "origin_y", "height", "width"],
        pose_features=["x", "y", "confidence"],
        body_contours=None,
        source_width=640,
        source_height=480,
    )


def test_dictionary_providers_in_threads():
    poses = [big_pose(3000, seed) for seed in range(THREADS)]
    faces = [head_landmarks.FaceObject(np.random.default_rng(i).random((500, 5, 3)), np.arange(500) * 33,
                                       None, None, None, ["x", "y", "z"], None) for i in range(THREADS)]
    transcripts = [spoken_words.TranscriptObject([f"w{i}{j}" for j in range(300)],
                                                 [(j * 100, j * 100 + 90) for j in range(300)], "en", None)
                   for i in range(THREADS)]

    def rebuild(pose, face, transcript):
        rebuilt_pose = body_keypoints._PoseObjectProvider()._get_data(pose.to_dict(), (4000, 90000))
        rebuilt_face = head_landmarks._FaceObjectProvider()._get_data(face.to_dict(), (1000, 9000))
        rebuilt_transcript = spoken_words._TranscriptObjectProvider()._get_data(transcript.to_dict(), (500, 9000))
        return (rebuilt_pose.pose_array, rebuilt_pose.bbox_array, rebuilt_face.face_array,
                rebuilt_transcript.words, rebuilt_transcript.timestamps)

    sequential, concurrent = run_threaded(rebuild, list(zip(poses, faces, transcripts)))
    assert_same_results(sequential, concurrent)


def test_one_object_read_from_several_threads():
    pose = big_pose(20_000, 5)

    def read(step):
        part = pose[step * 1000 : step * 1000 + 400_000]
        return part.pose_array, part.bbox_array, part.pose_array["k3"], part.to_dict()["timestamps"]

    sequential, concurrent = run_threaded(read, [(step,) for step in range(THREADS)])
    assert_same_results(sequential, concurrent)


# ---------------------------------------------------------------------------
# The long native loops run without the GIL: a counting thread keeps counting.


def progress_during(call, repeats=5):
    """How often a Python thread advanced a counter while `call` ran, at best over a few runs."""
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    counting = threading.Thread(target=count)
    counting.start()
    try:
        best = 0
        for _ in range(repeats):
            before = counter[0]
            call()
            best = max(best, counter[0] - before)
        return best
    finally:
        stop.set()
        counting.join()


def test_dense_pose_rebuild_lets_other_threads_run():
    pose = big_pose(60_000, 1)
    assert progress_during(lambda: pose.pose_array) > 0


def test_sample_conversion_lets_other_threads_run():
    raw = np.random.default_rng(2).integers(-(2**15), 2**15, 4_000_000, dtype=np.int16).tobytes()
    sink, _ = sound_signal._AudioObjectProvider._read_frames([], 0, 0)
    sink.write(raw)

    def convert():
        sink.seek(0)
        return sound_signal._AudioObjectProvider._format_audio_array(sink, "stereo", "s16")

    assert progress_during(convert) > 0
    samples = convert()
    expected = np.frombuffer(raw, np.int16).reshape(-1, 2).T / np.float32(2**15)
    np.testing.assert_array_equal(samples, expected.astype(np.float32))
