"""The command-line tool, run as a real subprocess on real files."""

import json
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
import pytest
from media_files import write_movie

from velmora_types.cli import FrameSelection, FramesFile, MediaOptions, read_media
from velmora_types.scalar_measure import MetricObject


def run(*args, env_home=None, check_status=None):
    env = None
    if env_home is not None:
        import os

        env = dict(os.environ, XDG_CACHE_HOME=str(env_home))
    result = subprocess.run(
        [sys.executable, "-m", "velmora_types", *map(str, args)], capture_output=True, text=True, env=env, timeout=300
    )
    if check_status is not None:
        assert result.returncode == check_status, result.stderr
    return result


@pytest.fixture(scope="module")
def cache_home(tmp_path_factory):
    return tmp_path_factory.mktemp("cache")


@pytest.fixture(scope="module")
def tone_file(tmp_path_factory):
    """Two seconds of a 1 kHz tone at half scale, mono s16 WAV."""
    path = tmp_path_factory.mktemp("media") / "tone.wav"
    rate = 8000
    samples = (0.5 * 32767 * np.sin(2 * np.pi * 1000 * np.arange(2 * rate) / rate)).astype(np.int16)
    with av.open(str(path), "w") as container:
        stream = container.add_stream("pcm_s16le", rate=rate)
        stream.layout = "mono"
        for start in range(0, samples.size, 800):
            frame = av.AudioFrame.from_ndarray(samples[None, start : start + 800], format="s16", layout="mono")
            frame.sample_rate, frame.pts, frame.time_base = rate, start, Fraction(1, rate)
            container.mux(stream.encode(frame))
        container.mux(stream.encode())
    return path


def test_inspect_builtin_sample_writes_outputs(cache_home, tmp_path):
    out = tmp_path / "out"
    result = run("inspect", "--out", out, "--every", 10, env_home=cache_home, check_status=0)
    lines = result.stdout.splitlines()
    assert any(line.startswith("audio: AudioObject(audio_array: (2, ") for line in lines)
    assert any(line.startswith("video: VideoObject(") for line in lines)
    summary = json.loads((out / "summary.json").read_text())
    assert summary["video"]["frames"] == 90 and summary["video"]["first_pts"] is not None
    frames = np.load(out / "frames.npy")
    assert frames.shape == (9, 240, 320, 3) and frames.dtype == np.uint8
    audio = np.load(out / "audio.npy")
    assert audio.dtype == np.float32 and audio.shape[0] == 2
    assert np.load(out / "audio_timestamps.npy").shape[1] == 2
    left, right = summary["audio"]["levels"]
    # the sample's tone is at half scale on the left and quarter scale on the right
    assert left["rms"] == pytest.approx(0.5 / 2**0.5, rel=0.02) and right["rms"] == pytest.approx(0.25 / 2**0.5, rel=0.02)


def test_inspect_region_resize_and_audio_options(cache_home, tmp_path):
    out = tmp_path / "out"
    result = run(
        "inspect", "--roi", "1000:1999", "--size", "64x48", "--rate", "16000", "--layout", "mono", "--out", out,
        env_home=cache_home, check_status=0,
    )
    summary = json.loads((out / "summary.json").read_text())
    assert summary["audio"]["sampling_rate"] == 16000 and summary["audio"]["layout"] == "mono"
    assert 14000 <= summary["audio"]["samples_per_channel"] <= 18000
    assert 29 <= summary["video"]["frames"] <= 31
    assert np.load(out / "frames.npy").shape[1:] == (48, 64, 3)
    assert "video: VideoObject(" in result.stdout


def test_inspect_audio_only_file(tone_file):
    result = run("inspect", tone_file, check_status=0)
    assert "video: no video stream" in result.stdout
    assert "channel 0: peak 0.5000 (-6.0 dBFS), RMS 0.3535 (-9.0 dBFS)" in result.stdout


@pytest.fixture(scope="module")
def movies(tmp_path_factory):
    """Ten frames with a 5.1 AAC soundtrack, and a stereo one whose video stream received no frame."""
    folder = tmp_path_factory.mktemp("movies")
    return {
        "surround": write_movie(folder / "surround.mp4", layout="5.1"),
        "no_frames": write_movie(folder / "no_frames.mkv", video_frames=False),
    }


@pytest.mark.parametrize(
    "options, layout, downmixed_from",
    [([], "stereo", "5.1"), (["--layout", "mono"], "mono", None)],
    ids=["default", "layout-chosen"],
)
def test_inspect_surround_sound_movie(movies, tmp_path, options, layout, downmixed_from):
    out, preview = tmp_path / "out", tmp_path / "sheet.png"
    result = run("inspect", movies["surround"], *options, "--out", out, "--preview", preview, check_status=0)
    assert ("  downmixed from 5.1" in result.stdout.splitlines()) == (downmixed_from is not None)
    assert f"layout: {layout})" in result.stdout and "video: VideoObject(" in result.stdout
    summary = json.loads((out / "summary.json").read_text())
    assert summary["audio"]["layout"] == layout and summary["audio"]["downmixed_from"] == downmixed_from
    audio = np.load(out / "audio.npy")
    assert audio.shape[0] == len(summary["audio"]["levels"]) == (2 if layout == "stereo" else 1)
    assert audio.shape[1] == pytest.approx(0.4 * 48000, rel=0.05)
    # every channel of the source carries a tone at half scale, so every output channel does too
    assert all(level["rms"] > 0.2 for level in summary["audio"]["levels"])
    assert np.load(out / "frames.npy").shape == (10, 32, 48, 3) and preview.stat().st_size > 0
    # the command's figures are those of the plain function another program would call
    in_process, arrays = read_media(Path(movies["surround"]), MediaOptions(layout=options[1] if options else None))
    assert in_process == summary and np.array_equal(arrays["audio"], audio) and "frames" not in arrays


@pytest.mark.parametrize(
    "movie, options, failed, message",
    [
        ("no_frames", [], "video", "ValueError: The video stream (0) holds no frame."),
        ("surround", ["--roi", "5000:6000"], "audio", "ValueError: `timestamps`'s elements are expected to be integers"),
    ],
)
def test_inspect_reports_the_other_stream_when_one_fails(movies, tmp_path, movie, options, failed, message):
    out, preview = tmp_path / "out", tmp_path / "sheet.png"
    result = run("inspect", movies[movie], *options, "--out", out, "--preview", preview, check_status=1)
    reported = "video" if failed == "audio" else "audio"
    lines = result.stdout.splitlines()
    assert any(line.startswith(f"{failed}: error: {message}") for line in lines)
    assert any(line.startswith(f"{reported}: {reported.capitalize()}Object(") for line in lines)
    summary = json.loads((out / "summary.json").read_text())
    assert summary[failed]["error"].startswith(message) and "error" not in summary[reported]
    written = {path.name for path in out.iterdir()}
    expected = {"audio.npy", "audio_timestamps.npy"} if reported == "audio" else {"frames.npy"}
    assert written == expected | {"summary.json"} and preview.stat().st_size > 0
    assert result.stderr == ""


def test_frame_selection_and_decoder_threads(cache_home, monkeypatch):
    """Every N-th frame or frames by timestamp; the decoder thread count changes no frame."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(cache_home))
    from velmora_types.sample import sample_path

    path = sample_path()  # 90 frames at 30 fps
    _, every = read_media(path, MediaOptions(decoder_threads=1), FrameSelection(every=1))
    _, by_time = read_media(path, MediaOptions(decoder_threads=2), FrameSelection(fps=2.0))
    _, default = read_media(path, MediaOptions(), FrameSelection(every=15))
    assert every["frames"].shape[0] == 90
    assert np.array_equal(by_time["frames"], every["frames"][::15]) and np.array_equal(default["frames"], by_time["frames"])


@pytest.mark.parametrize("count", [0, 1, 7])
def test_frames_file_holds_what_np_save_writes(tmp_path, count):
    frames = np.arange(count * 5 * 4 * 3, dtype=np.uint8).reshape(count, 5, 4, 3)
    with FramesFile(tmp_path / "frames.npy", (5, 4, 3)) as written:
        for frame in frames:
            written.append(frame)
    np.save(tmp_path / "expected.npy", frames)
    assert (tmp_path / "frames.npy").read_bytes() == (tmp_path / "expected.npy").read_bytes()


def test_frames_file_is_removed_when_writing_fails(tmp_path):
    with pytest.raises(ValueError, match=r"frame of shape \(5, 4\) and type uint8, expected \(5, 4, 3\) uint8"):
        with FramesFile(tmp_path / "frames.npy", (5, 4, 3)) as written:
            written.append(np.zeros((5, 4, 3), np.uint8))
            written.append(np.zeros((5, 4), np.uint8))
    assert list(tmp_path.iterdir()) == []


def test_preview_contact_sheet(cache_home, tmp_path):
    pytest.importorskip("PIL")
    from PIL import Image

    preview = tmp_path / "sheet.png"
    run("inspect", "--preview", preview, env_home=cache_home, check_status=0)
    with Image.open(preview) as image:
        assert image.format == "PNG" and image.width >= 640 and image.height > 160


def test_convert_metric_round_trip(tmp_path):
    source = tmp_path / "metric.json"
    source.write_text(json.dumps(MetricObject("fps", 29.97003, "Hz", None).to_dict()))
    target = tmp_path / "again.json"
    result = run("convert", "metric", source, "-o", target, check_status=0)
    assert result.stdout.splitlines()[0] == "MetricObject(fps: 29.97Hz)"
    assert json.loads(target.read_text()) == {"name": "fps", "value": 29.97003, "unit": "Hz", "description": None}


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["inspect", "/no/such/file.mp4"], "/no/such/file.mp4: no such file"),
        (["inspect", "{junk}"], "not a media file"),
        (["inspect", "--roi", "10-20"], "expected START:END"),
        (["inspect", "--size", "big"], "expected WIDTHxHEIGHT"),
        (["inspect", "--pixel-format", "yuv420p"], "invalid choice"),
        (["inspect", "--layout", "5.1"], "invalid choice"),
        (["inspect", "{tone}", "--audio-stream", "1"], "tone.wav: no audio stream 1 (the file has 1)"),
        (["convert", "pose", "{bad_json}"], "not valid JSON"),
        (["convert", "metric", "{bad_metric}"], "The input is missing required keys: {'unit'}"),
        (["convert", "metric", "{bad_value}"], "Metric's `value` is expected to be a number"),
        (["frobnicate"], "invalid choice"),
    ],
)
def test_user_errors_are_one_line_with_status_2(args, fragment, tmp_path, tone_file):
    files = {
        "{tone}": tone_file,
        "{junk}": tmp_path / "junk.mp4",
        "{bad_json}": tmp_path / "bad.json",
        "{bad_metric}": tmp_path / "metric.json",
        "{bad_value}": tmp_path / "value.json",
    }
    files["{junk}"].write_bytes(b"not media at all" * 100)
    files["{bad_json}"].write_text("{not json")
    files["{bad_metric}"].write_text(json.dumps({"name": "x", "value": 1, "description": None}))
    files["{bad_value}"].write_text(json.dumps({"name": "x", "value": "1", "unit": None, "description": None}))
    result = run(*[files.get(a, a) for a in args])
    assert result.returncode == 2
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("velmora-types: error: ") and fragment in lines[0]
    assert "Traceback" not in result.stderr
