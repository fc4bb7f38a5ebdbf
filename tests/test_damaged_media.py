"""Damaged and unusual media: a clean result or the documented error, never a hang or a crash,
and whatever the ffmpeg tool decodes from the same bytes is delivered."""

import faulthandler
import random
from pathlib import Path

import av
import numpy as np
import pytest

from velmora_types import frame_stream as fs
from velmora_types import sound_signal as ss
from media_files import cut_to_reference, ffmpeg, ffmpeg_frames, ffmpeg_samples, is_closed

NO_SAMPLES = r"^`timestamps`'s elements are expected to be integers, got \(float64\)\.$"
NO_FRAME = r"^The video stream \(0\) holds no frame\.$"


@pytest.fixture(autouse=True)
def no_hang():
    """A test that has not finished after two minutes dumps its stack and ends the run."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


# ---------------------------------------------------------------------------
# Media, written by PyAV (and remuxed by the ffmpeg tool where PyAV cannot write the layout)


def write_audio(path, codec, rate, layout, seconds=0.5):
    channels = av.AudioLayout(layout).nb_channels
    t = np.arange(int(rate * seconds)) / rate
    tones = np.stack([0.4 * np.sin(2 * np.pi * 220 * (c + 1) * t) for c in range(channels)])
    samples = (tones * 32767).astype(np.int16)
    with av.open(str(path), "w") as out:
        stream = out.add_stream(codec, rate=rate, layout=layout)
        for start in range(0, samples.shape[1], 1024):
            chunk = np.ascontiguousarray(samples[:, start:start + 1024]).reshape(1, -1, order="F")
            frame = av.AudioFrame.from_ndarray(chunk, format="s16", layout=layout)
            frame.sample_rate, frame.pts = rate, start
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    return path


def write_video(path, codec="libx264", frames=8, size=(32, 48), audio=False):
    height, width = size
    with av.open(str(path), "w") as out:
        video = out.add_stream(codec, rate=25)
        video.height, video.width, video.pix_fmt = height, width, "yuv420p"
        if audio:
            sound = out.add_stream("pcm_s16le", rate=8000, layout="mono")
        for index in range(frames):
            image = np.zeros((height, width, 3), np.uint8)
            image[..., 0] = np.arange(width) * 5
            image[..., 1] = index * 30
            frame = av.VideoFrame.from_ndarray(image, format="rgb24")
            frame.pts = index
            out.mux(video.encode(frame))
        out.mux(video.encode())
        if audio:
            block = av.AudioFrame.from_ndarray(np.zeros((1, 320), np.int16), format="s16", layout="mono")
            block.sample_rate, block.pts = 8000, 0
            out.mux(sound.encode(block))
            out.mux(sound.encode())
    return path


def without_frames(path, kind):
    """A Matroska file whose `kind` track holds no frame, next to a track that does."""
    with av.open(str(path), "w") as out:
        video = out.add_stream("libvpx", rate=25)
        video.height, video.width, video.pix_fmt = 32, 48, "yuv420p"
        audio = out.add_stream("pcm_s16le", rate=8000, layout="mono")
        out.start_encoding()
        if kind == "audio":
            frame = av.VideoFrame.from_ndarray(np.zeros((32, 48, 3), np.uint8), format="rgb24")
            frame.pts = 0
            out.mux(video.encode(frame))
            out.mux(video.encode())
        else:
            block = av.AudioFrame.from_ndarray(np.zeros((1, 800), np.int16), format="s16", layout="mono")
            block.sample_rate, block.pts = 8000, 0
            out.mux(audio.encode(block))
            out.mux(audio.encode())
    return path


def cut(path, fraction):
    """A copy of the first `fraction` of the file's bytes."""
    data = path.read_bytes()
    target = path.with_name(f"{path.stem}.cut{round(fraction * 100)}{path.suffix}")
    target.write_bytes(data[: int(len(data) * fraction)])
    return target


def remux(source, target, *options):
    ffmpeg("-i", source, *options, "-c", "copy", target)
    return target


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    root = tmp_path_factory.mktemp("damaged")
    files = {
        "wav": write_audio(root / "mono.wav", "pcm_s16le", 8000, "mono"),
        "mp3": write_audio(root / "mono.mp3", "mp3", 22050, "mono"),
        "opus": write_audio(root / "stereo.mkv", "libopus", 48000, "stereo"),
        "m4a": write_audio(root / "stereo.m4a", "aac", 16000, "stereo"),
        "surround": write_audio(root / "surround.m4a", "aac", 16000, "5.1", seconds=0.25),
        "u8": write_audio(root / "u8.wav", "pcm_u8", 8000, "stereo", seconds=0.25),
        "mp4": write_video(root / "h264.mp4"),
        "webm": write_video(root / "vp8.webm", codec="libvpx"),
        "with_audio": write_video(root / "both.mkv", codec="libvpx", audio=True),
        "no_audio_frames": without_frames(root / "no_audio_frames.mkv", "audio"),
        "no_video_frames": without_frames(root / "no_video_frames.mkv", "video"),
        "empty": root / "empty.bin",
        "random": root / "random.bin",
    }
    files["empty"].write_bytes(b"")
    files["random"].write_bytes(random.Random(11).randbytes(16384))
    files["ts"] = remux(files["mp4"], root / "h264.ts")  # the tool's MPEG-TS starts late
    files["mkv"] = remux(files["mp4"], root / "h264.mkv")
    return files


def read_audio(container, roi=None, sampling_rate=None, sample_format=None, layout=None):
    return ss._AudioObjectProvider(0, sampling_rate, sample_format, layout, None)._get_data(container, roi)


def read_video(container, roi=None):
    video = fs._VideoObjectProvider(0, "rgb24", None, None, None)._get_data(container, roi)
    return video, [frame.array for frame in video.frames]


# ---------------------------------------------------------------------------
# Truncated files: the frames before the cut are all delivered


@pytest.mark.parametrize("name, fraction", [("wav", 0.6), ("mp3", 0.6), ("opus", 0.6), ("opus", 0.97)])
def test_truncated_audio_keeps_what_decodes(media, name, fraction):
    damaged = cut(media[name], fraction)
    container = av.open(str(damaged))
    obj = read_audio(container)
    assert is_closed(container)
    reference = ffmpeg_samples(damaged, obj.audio_array.shape[0])
    assert 0 < reference.shape[1] < ffmpeg_samples(media[name], obj.audio_array.shape[0]).shape[1]
    assert obj.audio_array.shape == reference.shape
    np.testing.assert_allclose(obj.audio_array, reference, rtol=0, atol=1e-6)


@pytest.mark.parametrize("name, fraction", [("webm", 0.9), ("ts", 0.9), ("mkv", 0.9), ("webm", 1.0), ("ts", 1.0)])
def test_truncated_video_keeps_what_decodes(media, name, fraction):
    damaged = cut(media[name], fraction)
    video, frames = read_video(av.open(str(damaged)))
    reference = ffmpeg_frames(damaged, video.height, video.width)
    assert len(reference) > 0 and len(frames) == len(reference)
    difference = np.abs(np.stack(frames).astype(np.int16) - reference)
    assert difference.mean() < 1.0 and np.percentile(difference, 99) <= 4


def overwritten_packet(path, kind, index):
    """A copy whose `index`-th packet of the first `kind` stream is noise."""
    with av.open(str(path)) as container:
        packets = [(p.pos, p.size) for p in container.demux(**{kind: 0}) if p.size]
    pos, size = packets[index]
    data = bytearray(path.read_bytes())
    data[pos:pos + size] = random.Random(index).randbytes(size)
    target = path.with_name(f"{path.stem}.noise{index}{path.suffix}")
    target.write_bytes(bytes(data))
    return target


@pytest.mark.parametrize("name", ["m4a", "opus", "mp3"])
def test_audio_packet_of_noise_costs_only_its_own_samples(media, name):
    damaged = overwritten_packet(media[name], "audio", 5)
    obj = read_audio(av.open(str(damaged)))
    reference = ffmpeg_samples(damaged, obj.audio_array.shape[0])
    samples = cut_to_reference(obj.audio_array, reference, padded_end=name == "m4a")
    np.testing.assert_allclose(samples, reference, rtol=0, atol=1e-6)


def test_video_packet_of_noise_costs_only_its_own_frames(media):
    damaged = overwritten_packet(media["mp4"], "video", 4)
    container = av.open(str(damaged))
    video, frames = read_video(container)
    assert is_closed(container)
    reference = ffmpeg_frames(damaged, video.height, video.width)
    assert 4 <= len(reference) < 8 and len(frames) == len(reference)
    difference = np.abs(np.stack(frames).astype(np.int16) - reference)
    assert difference.mean() < 1.0 and np.percentile(difference, 99) <= 4


def test_region_of_a_stream_starting_late(media):
    # The tool's MPEG-TS starts at 1.48 s here: the whole stream is every frame,
    # and a region is taken in the stream's own time.
    video, frames = read_video(av.open(str(media["ts"])))
    assert len(frames) == 8 and video.duration == pytest.approx(8 / 25)
    _, early = read_video(av.open(str(media["ts"])), (0, 1000))
    _, first = read_video(av.open(str(media["ts"])), (1000, 1500))
    assert early == [] and len(first) == 1
    np.testing.assert_array_equal(first[0], frames[0])


# ---------------------------------------------------------------------------
# Files that do not open, and bytes read in a forced format


@pytest.mark.parametrize("name, forced_format", [("empty", None), ("random", None), ("random", "wav"),
                                                 ("random", "mp3")])
def test_unreadable_bytes_do_not_open(media, name, forced_format):
    with pytest.raises(av.error.InvalidDataError):
        av.open(str(media[name]), format=forced_format)


def test_files_cut_before_their_index_do_not_open_or_have_no_stream(media):
    # PyAV writes the MP4 index at the end: a cut file has none.
    with pytest.raises(av.error.InvalidDataError):
        av.open(str(cut(media["m4a"], 0.6)))
    with av.open(str(cut(media["mp4"], 0.6))) as container:
        with pytest.raises(IndexError):
            read_video(container)


def test_random_bytes_as_raw_samples_are_samples(media):
    container = av.open(str(media["random"]), format="s16le")
    obj = read_audio(container)
    expected = np.frombuffer(media["random"].read_bytes(), "<i2").astype(np.float32) / 32768
    np.testing.assert_array_equal(obj.audio_array, expected.reshape(1, -1))
    assert is_closed(container)


def test_random_bytes_as_compressed_audio_fail_cleanly(media):
    # Noise parses as frames of some layout or fails to decode: either way the call
    # ends with an error and the container is closed.
    container = av.open(str(media["random"]), format="aac")
    with pytest.raises((av.error.FFmpegError, ValueError)):
        read_audio(container)
    assert is_closed(container)


@pytest.mark.parametrize("name, forced_format, error", [
    ("empty", "s16le", NO_SAMPLES), ("empty", "h264", NO_FRAME), ("empty", "mjpeg", NO_FRAME),
    ("random", "mjpeg", NO_FRAME),  # every packet refused as invalid data
])
def test_streams_that_decode_to_nothing(media, name, forced_format, error):
    container = av.open(str(media[name]), format=forced_format)
    with pytest.raises(ValueError, match=error):
        read_audio(container) if forced_format == "s16le" else read_video(container)
    container.close()


# ---------------------------------------------------------------------------
# Missing streams, streams without frames, layouts and formats outside the table


def test_audio_only_and_video_only(media):
    audio_only = av.open(str(media["wav"]))
    with pytest.raises(IndexError):
        read_video(audio_only)
    audio_only.close()
    video_only = av.open(str(media["mp4"]))
    with pytest.raises(IndexError):
        read_audio(video_only)
    assert is_closed(video_only)


def test_each_stream_of_a_file_with_both(media):
    obj = read_audio(av.open(str(media["with_audio"])))
    assert obj.audio_array.shape == (1, 320)
    _, frames = read_video(av.open(str(media["with_audio"])))
    assert len(frames) == 8


@pytest.mark.parametrize("name, read, error", [
    ("no_audio_frames", read_audio, NO_SAMPLES),
    ("no_video_frames", read_video, NO_FRAME),
])
def test_stream_without_frames(media, name, read, error):
    container = av.open(str(media[name]))
    with pytest.raises(ValueError, match=error):
        read(container)
    container.close()


def test_surround_is_refused_unless_downmixed(media):
    container = av.open(str(media["surround"]))
    with pytest.raises(ValueError, match=r"^Unsupported layout: 5\.1\.$"):
        read_audio(container)
    assert is_closed(container)
    obj = read_audio(av.open(str(media["surround"])), layout="stereo")
    assert obj.layout == "stereo" and obj.audio_array.shape[0] == 2
    reference = ffmpeg_samples(media["surround"], 2, "-ac", "2")
    np.testing.assert_allclose(cut_to_reference(obj.audio_array, reference, padded_end=True), reference, rtol=0, atol=1e-5)


def test_eight_bit_audio_is_refused_unless_converted(media):
    container = av.open(str(media["u8"]))
    with pytest.raises(ValueError, match=r"^Unsupported sample format \(u8\)\.$"):
        read_audio(container)
    assert is_closed(container)
    obj = read_audio(av.open(str(media["u8"])), sample_format="s16")
    reference = ffmpeg_samples(media["u8"], 2, fmt="s16le", dtype=np.int16)
    np.testing.assert_array_equal(obj.audio_array, reference.astype(np.float32) / 32768)
