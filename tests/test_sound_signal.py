"""The audio object, the sample-format lookups and the decoding provider."""

from fractions import Fraction

import av
import numpy as np
import pytest

from velmora_types import sound_signal as ss
from velmora_types.data_object import DataObject
from velmora_types.interfaces import AudioInterface
from media_files import StandInContainer, cut_to_reference, ffmpeg, ffmpeg_samples, is_closed

AudioObject = ss.AudioObject
Provider = ss._AudioObjectProvider


# ---------------------------------------------------------------------------
# Media fixtures, encoded by PyAV


def encode(path, codec, rate, layout, seconds=1.0, container_format=None):
    """A tone per channel (220 Hz, 440 Hz, ...) encoded from 1024-sample frames."""
    channels = av.AudioLayout(layout).nb_channels
    t = np.arange(int(rate * seconds)) / rate
    tones = np.stack([0.5 * np.sin(2 * np.pi * 220 * (c + 1) * t) for c in range(channels)]).astype(np.float32)
    with av.open(str(path), "w", format=container_format) as out:
        stream = out.add_stream(codec, rate=rate, layout=layout)
        for start in range(0, tones.shape[1], 1024):
            frame = av.AudioFrame.from_ndarray(np.ascontiguousarray(tones[:, start : start + 1024]), format="fltp", layout=layout)
            frame.sample_rate = rate
            frame.pts = start
            frame.time_base = Fraction(1, rate)
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    return str(path)


@pytest.fixture(scope="session")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("sound_signal")
    files = {
        "wav": encode(d / "mono.wav", "pcm_s16le", 16000, "mono"),
        "m4a": encode(d / "stereo.m4a", "aac", 44100, "stereo"),
        "mp3": encode(d / "mono.mp3", "mp3", 22050, "mono"),
        "webm": encode(d / "stereo.webm", "libopus", 48000, "stereo"),
        "mkv": encode(d / "stereo.mkv", "aac", 48000, "stereo"),
        "surround": encode(d / "surround.m4a", "aac", 48000, "5.1", seconds=0.2),
    }
    # MPEG-TS as the ffmpeg tool writes it: the stream starts at 1.4 s.
    files["ts"] = str(d / "stereo.ts")
    ffmpeg("-i", files["m4a"], "-c", "copy", files["ts"])
    # One MP3 packet in the middle overwritten: the decoder refuses it as invalid data.
    with av.open(files["mp3"]) as c:
        packets = [(p.pos, p.size) for p in c.demux(c.streams.audio[0]) if p.size]
    pos, size = packets[10]
    data = bytearray(open(files["mp3"], "rb").read())
    data[pos : pos + size] = b"\x55" * size
    files["damaged"] = str(d / "damaged.mp3")
    open(files["damaged"], "wb").write(data)
    return files


def decoded_frames(path):
    """(pts, time_base, samples) of every frame, decoded packet by packet with PyAV."""
    with av.open(path) as c:
        stream = c.streams.audio[0]
        return [(f.pts, f.time_base, f.samples) for p in c.demux(stream) for f in p.decode()]


def read(path, roi=None, *options):
    return Provider(0, *(options or (None, None, None, None)))._get_data(av.open(path), roi)


# ---------------------------------------------------------------------------
# AudioObject


def audio(**overrides):
    kwargs = dict(
        audio_array=np.zeros((2, 4), np.float32),
        timestamps=[(0, 0), (2, 2)],
        time_base=(1, 44100),
        sampling_rate=44100,
        sample_format="fltp",
        codec_name="aac",
        layout="stereo",
    )
    kwargs.update(overrides)
    return AudioObject(**kwargs)


def test_audio_object_holds_copies_of_its_values():
    samples = np.arange(8, dtype=np.float32).reshape(2, 4)
    obj = audio(audio_array=samples, timestamps=np.array([[0, 0], [2, 2]], np.uint8))
    samples[0, 0] = 99
    got = obj.audio_array
    got[:] = -1
    obj.timestamps[:] = 7
    assert obj.audio_array.tolist() == np.arange(8, dtype=np.float32).reshape(2, 4).tolist()
    assert obj.timestamps.tolist() == [[0, 0], [2, 2]] and obj.timestamps.dtype == np.uint8
    assert obj.time_base == Fraction(1, 44100) and type(obj.time_base) is Fraction
    assert (obj.sampling_rate, obj.sample_format, obj.codec_name, obj.layout) == (44100, "fltp", "aac", "stereo")
    assert isinstance(obj, AudioInterface) and isinstance(obj, DataObject)
    assert str(obj) == repr(obj) == "AudioObject(audio_array: (2, 4), sampling_rate: 44100Hz, layout: stereo)"


def test_text_form_names_the_subclass_and_any_shape():
    class Clip(AudioObject):
        pass

    clip = Clip(np.zeros((1, 2, 3), np.float32), [(0, 0)], Fraction(1, 8000), 8000, "s16", "pcm", "mono")
    assert str(clip) == "Clip(audio_array: (1, 2, 3), sampling_rate: 8000Hz, layout: mono)"
    assert str(audio(audio_array=np.zeros(5, np.float32))).startswith("AudioObject(audio_array: (5,),")


@pytest.mark.parametrize(
    "time_base, expected",
    [((1, 44100), Fraction(1, 44100)), ([1, 44100], Fraction(1, 44100)), (Fraction(1, 44100), Fraction(1, 44100)),
     ((2, 88200), Fraction(1, 44100)), ((True, 2), Fraction(1, 2))],
)
def test_time_base_forms(time_base, expected):
    assert audio(time_base=time_base).time_base == expected


def test_list_of_float32_rows_is_accepted():
    rows = [np.zeros(3, np.float32), np.ones(3, np.float32)]
    assert audio(audio_array=rows).audio_array.dtype == np.float32


@pytest.mark.parametrize(
    "overrides, error, message",
    [
        ({"sampling_rate": 44100.0, "audio_array": None}, TypeError,
         "Argument 'sampling_rate' has incorrect type (expected int, got float)"),
        ({"sampling_rate": True}, TypeError, "Argument 'sampling_rate' has incorrect type (expected int, got bool)"),
        ({"sampling_rate": np.int64(1)}, TypeError, "Argument 'sampling_rate' has incorrect type (expected int, got numpy.int64)"),
        ({"layout": None}, TypeError, "Argument 'layout' has incorrect type (expected str, got NoneType)"),
        ({"audio_array": (1.0,)}, TypeError, "`audio_array` is expected to be of type (np.ndarray or list), got (tuple)."),
        ({"audio_array": np.zeros((2, 4))}, ValueError, "`audio_array`'s dtype is expected to be a (np.float32), got (float64)."),
        ({"audio_array": [[0.5, 0.25]]}, ValueError, "`audio_array`'s dtype is expected to be a (np.float32), got (float64)."),
        ({"timestamps": None}, TypeError, "`timestamps` is expected to be of type (np.ndarray or list), got (NoneType)."),
        ({"timestamps": []}, ValueError, "`timestamps`'s elements are expected to be integers, got (float64)."),
        ({"timestamps": np.zeros((1, 2), bool)}, ValueError, "`timestamps`'s elements are expected to be integers, got (bool)."),
        ({"time_base": 0.5}, TypeError, "`time_base` is expected to be of type (Fraction or tuple), got (float)."),
        ({"time_base": (1.0, 44100)}, ValueError, "`time_base` tuple is expected to hold a pair of integers."),
        ({"time_base": (1, 2, 3)}, ValueError, "`time_base` tuple is expected to hold a pair of integers."),
        ({"time_base": (1, 0)}, ZeroDivisionError, "Fraction(1, 0)"),
    ],
)
def test_audio_object_refuses(overrides, error, message):
    with pytest.raises(error) as info:
        audio(**overrides)
    assert str(info.value) == message


def test_audio_object_binding_and_property_checks():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 8 positional arguments \(3 given\)$"):
        AudioObject(np.zeros(1, np.float32), [])
    obj = audio()
    obj._sampling_rate = 1.5
    obj._layout = 5
    with pytest.raises(TypeError, match="^Expected int, got float$"):
        obj.sampling_rate
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        obj.layout


# ---------------------------------------------------------------------------
# Sample formats and layouts


@pytest.mark.parametrize(
    "names, dtype, norm",
    [(("s16", "s16p"), np.int16, 32768.0), (("s32", "s32p"), np.int32, 2147483648.0),
     (("flt", "fltp"), np.float32, 1.0), (("dbl", "dblp"), np.float64, 1.0)],
)
def test_format_info(names, dtype, norm):
    infos = [Provider._get_format_info(sample_format=name) for name in names]
    assert infos[0] == infos[1] == ss.SampleFormatInfo(dtype=dtype, norm_factor=norm)
    assert infos[0] is not infos[1] and infos[0].dtype is dtype and type(infos[0].norm_factor) is float


@pytest.mark.parametrize("name", ["S16", "s16 ", "u8", "s64", ""])
def test_unsupported_format(name):
    with pytest.raises(ValueError) as info:
        Provider._get_format_info(name)
    assert str(info.value) == f"Unsupported sample format ({name})."


def test_layout_channels_and_gates():
    assert (Provider._get_layout_channels("mono"), Provider._get_layout_channels(layout="stereo")) == (1, 2)
    for name in ["5.1", "Mono"]:
        with pytest.raises(ValueError, match=f"^Unsupported layout: {name}.$"):
            Provider._get_layout_channels(name)

    class Text(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'layout' has incorrect type \(expected str, got Text\)$"):
        Provider._get_layout_channels(Text("mono"))
    with pytest.raises(TypeError, match=r"^Argument 'sample_format' has incorrect type \(expected str, got NoneType\)$"):
        Provider._get_format_info(None)


# ---------------------------------------------------------------------------
# Stages


def frame(pts, samples=1024, rate=44100, time_base=None, layout="mono", fmt="s16", values=None):
    channels = av.AudioLayout(layout).nb_channels
    if values is None:
        values = np.zeros((channels if fmt.endswith("p") else 1, samples * (1 if fmt.endswith("p") else channels)))
    f = av.AudioFrame.from_ndarray(np.asarray(values, dtype=np.int16 if fmt.startswith("s16") else np.float32), format=fmt, layout=layout)
    f.sample_rate = rate
    f.pts = pts
    f.time_base = time_base or Fraction(1, rate)
    return f


@pytest.mark.parametrize(
    "queue, expected",
    [([(0, 1024), (1024, 1024)], 512), ([(0, 1000), (1000, 3000)], 750), ([], None), ([(5, 0)], None),
     ([(-3, 1), (0, 1)], -1), ([(2**62, 2), (2**62, 2)], 2**62)],
)
def test_weighted_pts(queue, expected):
    assert Provider._calculate_weighted_pts(pts_queue=queue) == expected


def test_grouping_stamps_sample_weighted_pts():
    grouped = list(Provider._group_frames(frames=[frame(0), frame(1024), frame(2048)], group_size=2048))
    assert [(f.samples, f.pts, f.time_base) for f in grouped] == [(2048, 512, Fraction(1, 44100)), (1024, 2048, Fraction(1, 44100))]
    alone = list(Provider._group_frames([frame(0), frame(1024)], 0))
    assert [(f.samples, f.pts) for f in alone] == [(1024, 0), (1024, 1024)]


def test_invalid_data_is_skipped_and_other_errors_propagate():
    class Flaky:
        def __init__(self, items):
            self.items = list(items)

        def __iter__(self):
            return self

        def __next__(self):
            if not self.items:
                raise StopIteration
            item = self.items.pop(0)
            if isinstance(item, Exception):
                raise item
            return item

    bad = av.error.InvalidDataError(1094995529, "Invalid data found when processing input")
    assert list(Provider._ignore_invalid_frames(Flaky([1, bad, 2, bad, 3]))) == [1, 2, 3]
    with pytest.raises(KeyError):
        list(Provider._ignore_invalid_frames(Flaky([1, KeyError("x"), 2])))


def test_reader_region_rule_is_exact():
    # 48 kHz frames; one starts exactly at end + 1 ms, one 1/48000 s before start.
    just_before, at_end = 48000 - 1, 2001 * 48
    frames = [frame(p, rate=48000) if p is not None else frame(None) for p in (just_before, 48000, None, at_end, at_end + 1, 10**6)]
    consumed = []

    def source():
        for f in frames:
            consumed.append(f.pts)
            yield f

    buffer, timestamps = Provider._read_frames(frames=source(), start=1000, end=2000)
    assert timestamps == [(0, 48000), (1024, at_end)]
    assert consumed == [just_before, 48000, None, at_end, at_end + 1]  # stops at the first frame past the region
    assert len(buffer.getvalue()) == 2 * 1024 * 2


def test_reader_interleaves_planar_and_packed_frames_alike():
    planar = frame(0, 3, layout="stereo", fmt="s16p", values=[[1, 2, 3], [-1, -2, -3]])
    packed = frame(3, 3, layout="stereo", fmt="s16", values=[[1, -1, 2, -2, 3, -3]])
    buffer, timestamps = Provider._read_frames([planar, packed], 0, 10)
    assert np.frombuffer(buffer.getvalue(), np.int16).tolist() == [1, -1, 2, -2, 3, -3] * 2
    assert timestamps == [(0, 0), (3, 3)]
    array = Provider._format_audio_array(buffer=buffer, layout="stereo", sample_format="s16")
    assert array.dtype == np.float32 and array.tolist() == [[v / 32768 for v in (1, 2, 3)] * 2, [-v / 32768 for v in (1, 2, 3)] * 2]


@pytest.mark.parametrize("fmt", ["u8", "u8p", "s16", "s16p", "s32", "s32p", "flt", "fltp", "dbl", "dblp"])
@pytest.mark.parametrize("layout", ["mono", "stereo"])
def test_reader_bytes_are_the_frames_own_array_in_column_major_order(fmt, layout):
    channels = av.AudioLayout(layout).nb_channels
    dtype = {"u8": np.uint8, "s16": np.int16, "s32": np.int32, "flt": np.float32, "dbl": np.float64}[fmt.rstrip("p")]
    shape = (channels, 5) if fmt.endswith("p") else (1, 5 * channels)
    values = (np.arange(np.prod(shape)).reshape(shape) * 7 + 1).astype(dtype)
    f = av.AudioFrame.from_ndarray(values, format=fmt, layout=layout)
    f.sample_rate, f.pts, f.time_base = 8000, 0, Fraction(1, 8000)
    buffer, _ = Provider._read_frames([f, f], 0, 1)
    assert buffer.getvalue() == f.to_ndarray().tobytes(order="F") * 2


def test_reader_takes_any_frame_with_an_array():
    class Frame:
        pts, time_base, samples, sample_rate = 2, Fraction(1, 2), 2, 2

        def to_ndarray(self):
            return np.array([[1, 2], [3, 4]], np.int16)

    buffer, timestamps = Provider._read_frames([Frame()], 0, 1000)
    assert np.frombuffer(buffer.getvalue(), np.int16).tolist() == [1, 3, 2, 4] and timestamps == [(0, 2)]


def test_reader_gives_pts_in_units_of_the_sample_rate():
    # Matroska-style millisecond time base: 21 ms at 48 kHz is sample 1008.
    frames = [frame(0, rate=48000, time_base=Fraction(1, 1000)), frame(21, rate=48000, time_base=Fraction(1, 1000))]
    assert Provider._read_frames(frames, 0, 100)[1] == [(0, 0), (1024, 1008)]


@pytest.mark.parametrize(
    "fmt, dtype, values, expected",
    [("s16", np.int16, [-32768, 32767, 0], [-1.0, 32767 / 32768, 0.0]),
     ("s32p", np.int32, [-(2**31), 2**30], [-1.0, 0.5]),
     ("flt", np.float32, [1.5, -0.25], [1.5, -0.25]),
     ("dbl", np.float64, [0.1, 2.0], [np.float32(0.1), 2.0])],
)
def test_formatter_scales_to_full_scale(fmt, dtype, values, expected):
    from io import BytesIO

    array = Provider._format_audio_array(BytesIO(np.array(values, dtype).tobytes()), "mono", fmt)
    assert array.dtype == np.float32 and array.tolist() == [np.float32(expected).tolist()]


@pytest.mark.parametrize(
    "stage, args, message",
    [("_calculate_weighted_pts", ((),), "'pts_queue' has incorrect type (expected list, got tuple)"),
     ("_group_frames", ([], None), "'group_size' has incorrect type (expected int, got NoneType)"),
     ("_resample_frames", ([], None, "s16", 16000), "'layout' has incorrect type (expected str, got NoneType)"),
     ("_read_frames", ([], 1.0, 2), "'start' has incorrect type (expected int, got float)"),
     ("_read_frames", ([], 0, True), "'end' has incorrect type (expected int, got bool)"),
     ("_format_audio_array", (None, "mono", None), "'sample_format' has incorrect type (expected str, got NoneType)")],
)
def test_stage_gates(stage, args, message):
    with pytest.raises(TypeError) as info:
        getattr(Provider, stage)(*args)
    assert str(info.value) == "Argument " + message


def test_formatter_checks_layout_before_format():
    from io import BytesIO

    with pytest.raises(ValueError, match="^Unsupported layout: 5.1.$"):
        Provider._format_audio_array(BytesIO(), "5.1", "u8")


# ---------------------------------------------------------------------------
# Provider: configuration


def test_provider_configuration():
    p = Provider(0, 0, None, None, None, extra="dropped")
    assert vars(p) == dict(layout=None, sample_format=None, sampling_rate=0, group_size=None, stream_index=0,
                           group_frames=False, resample_frames=True)
    assert Provider(stream_index=1, sampling_rate=None, sample_format=None, layout=None, group_size=0).group_frames
    assert not Provider(0, None, None, None, None).resample_frames
    assert Provider.SOUND_SIGNAL_TYPE is AudioObject


@pytest.mark.parametrize(
    "args, message",
    [((None, None, None, None, None), "Argument 'stream_index' has incorrect type (expected int, got NoneType)"),
     ((0, 16000.0, None, None, None), "Argument 'sampling_rate' has incorrect type (expected int, got float)"),
     ((0, None, 1, None, None), "Argument 'sample_format' has incorrect type (expected str, got int)"),
     ((0, None, None, b"mono", None), "Argument 'layout' has incorrect type (expected str, got bytes)"),
     ((0, None, None, None, False), "Argument 'group_size' has incorrect type (expected int, got bool)")],
)
def test_provider_gates(args, message):
    with pytest.raises(TypeError) as info:
        Provider(*args)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Provider: decoding real files against the ffmpeg command-line tool


@pytest.mark.parametrize(
    "name, codec, rate, layout, fmt",
    [("wav", "pcm_s16le", 16000, "mono", "s16"), ("m4a", "aac", 44100, "stereo", "fltp"),
     ("mp3", "mp3float", 22050, "mono", "fltp"), ("webm", "opus", 48000, "stereo", "fltp"),
     ("ts", "aac", 44100, "stereo", "fltp")],
)
def test_decoding_matches_ffmpeg(media, name, codec, rate, layout, fmt):
    obj = read(media[name])
    assert (obj.codec_name, obj.sampling_rate, obj.layout, obj.sample_format) == (codec, rate, layout, fmt)
    assert obj.time_base == Fraction(1, rate)
    if fmt == "s16":
        reference = ffmpeg_samples(media[name], 1, fmt="s16le", dtype=np.int16).astype(np.float32) / 32768
        np.testing.assert_array_equal(obj.audio_array, reference)
    else:
        reference = ffmpeg_samples(media[name], obj.audio_array.shape[0])
        samples = cut_to_reference(obj.audio_array, reference, padded_end=name == "m4a")
        np.testing.assert_allclose(samples, reference, rtol=0, atol=1e-6)
    # One pair per frame; PTS * time_base is each frame's own start time in seconds.
    frames = decoded_frames(media[name])
    offsets = np.cumsum([0] + [s for _, _, s in frames[:-1]])
    seconds = [pts * tb for pts, tb, _ in frames]
    assert obj.timestamps[:, 0].tolist() == offsets.tolist()
    assert [abs(pts * obj.time_base - s) <= Fraction(1, 2 * rate) for pts, s in zip(obj.timestamps[:, 1], seconds)] == [True] * len(frames)


@pytest.mark.parametrize("name", ["m4a", "mp3", "webm"])
def test_resampling_matches_ffmpeg(media, name):
    obj = read(media[name], None, 16000, None, "mono", None)
    assert (obj.sampling_rate, obj.layout, obj.sample_format, obj.time_base) == (16000, "mono", "fltp", Fraction(1, 16000))
    reference = ffmpeg_samples(media[name], 1, "-ar", "16000", "-ac", "1")[0]
    samples = obj.audio_array[0]
    assert abs(len(samples) - len(reference)) <= 1024 * 16000 // 44100 + 1
    # Where the tool left out the end padding, its resampler's last window saw other input.
    n = min(len(samples), len(reference)) - (32 if name == "m4a" else 0)
    np.testing.assert_allclose(samples[:n], reference[:n], rtol=0, atol=1e-5)


def test_integer_target_format(media):
    obj = read(media["m4a"], None, None, "s16", None, None)
    reference = ffmpeg_samples(media["m4a"], 2, "-sample_fmt", "s16", fmt="s16le", dtype=np.int16)
    samples = cut_to_reference(obj.audio_array, reference, padded_end=True)
    assert obj.sample_format == "s16"
    # Both convert float to 16 bits; allow one step of rounding difference.
    assert np.abs(samples * 32768 - reference).max() <= 1


def test_damaged_packet_does_not_end_the_stream(media):
    with av.open(media["damaged"]) as c, pytest.raises(av.error.InvalidDataError):
        for _ in c.decode(audio=0):  # a plain decode loop ends at the damaged packet
            pass
    obj = read(media["damaged"])
    reference = ffmpeg_samples(media["damaged"], 1)
    assert obj.audio_array.shape == reference.shape
    np.testing.assert_allclose(obj.audio_array, reference, rtol=0, atol=1e-6)


# ---------------------------------------------------------------------------
# Provider: region of interest, streams without a duration, grouping


def test_region_keeps_frames_starting_in_it(media):
    frames = decoded_frames(media["m4a"])  # 1024-sample frames at 1/44100
    whole = read(media["m4a"])
    part = read(media["m4a"], (100, 300))
    picked = [i for i, (pts, tb, _) in enumerate(frames) if 100 <= pts * tb * 1000 <= 301]
    assert part.timestamps.tolist() == [[1024 * k, frames[i][0]] for k, i in enumerate(picked)]
    first = picked[0] * 1024
    np.testing.assert_array_equal(part.audio_array, whole.audio_array[:, first : first + 1024 * len(picked)])
    assert read(media["m4a"], ()).audio_array.shape == whole.audio_array.shape


def test_stream_without_duration(media):
    # Matroska streams carry no duration: the whole stream and a region can be read.
    with av.open(media["mkv"]) as c:
        assert c.streams.audio[0].duration is None
    frames = decoded_frames(media["mkv"])
    whole = read(media["mkv"])
    assert whole.audio_array.shape == (2, sum(s for _, _, s in frames)) and whole.sampling_rate == 48000
    part = read(media["mkv"], (500, 600))
    assert part.timestamps[0, 1] * part.time_base >= Fraction(1, 2) and len(part.timestamps) == 5


def test_whole_stream_starts_at_time_zero(tmp_path):
    # Matroska with negative timestamps kept: the frame before 0 is encoder priming.
    path = str(tmp_path / "primed.mkv")
    with av.open(path, "w", options={"avoid_negative_ts": "disabled"}) as out:
        stream = out.add_stream("pcm_s16le", rate=16000, layout="mono")
        for index, pts in enumerate(range(-1024, 3072, 1024)):
            frame = av.AudioFrame.from_ndarray(np.full((1, 1024), index, np.int16), format="s16", layout="mono")
            frame.sample_rate, frame.pts, frame.time_base = 16000, pts, Fraction(1, 16000)
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    for provider in (Replaced, Provider):
        for roi in (None, ()):
            obj = provider(0, None, None, None, None)._get_data(av.open(path), roi)
            assert obj.audio_array.shape == (1, 3072), (provider, roi)
            assert obj.timestamps[:, 1].tolist() == [0, 1024, 2048]
            assert obj.audio_array[0, 0] == 1 / 32768


def test_grouped_and_resampled(media):
    obj = read(media["m4a"], None, 16000, None, "mono", 4096)
    assert (obj.sampling_rate, obj.layout) == (16000, "mono")
    reference = read(media["m4a"], None, 16000, None, "mono", None)
    np.testing.assert_array_equal(obj.audio_array, reference.audio_array)
    grouped = read(media["m4a"], None, None, None, None, 4096)
    assert np.diff(grouped.timestamps[:, 0]).min() >= 4096


# ---------------------------------------------------------------------------
# Provider: failures and the container's lifetime


class Recording:
    """A context manager around a container that records how it is left."""

    def __init__(self, container, suppress=False):
        self.container, self.suppress, self.exits = container, suppress, []

    def __enter__(self):
        return self.container

    def __exit__(self, *exc):
        self.exits.append(exc[0])
        self.container.close()
        return self.suppress


def test_container_closed_after_success_and_failure(media):
    ok = Recording(av.open(media["wav"]))
    Provider(0, None, None, None, None)._get_data(ok, None)
    assert ok.exits == [None] and is_closed(ok.container)

    surround = av.open(media["surround"])
    with pytest.raises(ValueError, match="^Unsupported layout: 5.1.$"):
        Provider(0, None, None, None, None)._get_data(surround, None)
    assert is_closed(surround)

    for roi, error in [((1, 2, 3), ValueError), ((1.0, 2.0), TypeError)]:
        failing = Recording(av.open(media["wav"]))
        with pytest.raises(error):
            Provider(0, None, None, None, None)._get_data(failing, roi)
        assert failing.exits == [error]

    with pytest.raises(IndexError):
        Provider(3, None, None, None, None)._get_data(Recording(av.open(media["wav"])), None)

    refused = av.open(media["wav"])
    with pytest.raises(TypeError, match=r"^Argument 'roi' has incorrect type \(expected tuple, got list\)$"):
        Provider(0, None, None, None, None)._get_data(refused, [0, 100])
    assert not is_closed(refused)
    refused.close()


def test_empty_region_and_context_protocol(media):
    with pytest.raises(ValueError, match=r"^`timestamps`'s elements are expected to be integers, got \(float64\)\.$"):
        read(media["wav"], (5000, 6000))
    with pytest.raises(AttributeError, match="^__exit__$"):
        Provider(0, None, None, None, None)._get_data(object(), None)
    with pytest.raises(UnboundLocalError, match="^local variable 'array_buffer' referenced before assignment$"):
        Provider(0, None, None, None, None)._get_data(Recording(av.open(media["wav"]), suppress=True), (1, 2, 3))


# ---------------------------------------------------------------------------
# Provider: every stage is looked up on the instance


class Replaced(Provider):
    """Replaces the reader and formatter with the inherited ones, forcing the staged path."""

    calls = []

    @staticmethod
    def _read_frames(frames, start, end):
        Replaced.calls.append("read")
        return Provider._read_frames(frames, start, end)

    @classmethod
    def _format_audio_array(cls, buffer, layout, sample_format):
        Replaced.calls.append("format")
        return super()._format_audio_array(buffer, layout, sample_format)


@pytest.mark.parametrize(
    "name, options",
    [("wav", (None, None, None, None)), ("m4a", (None, None, None, None)), ("m4a", (16000, "s16", "mono", 2048)),
     ("m4a", (None, "dbl", None, None)), ("m4a", (None, "s32p", None, None))],
)
def test_staged_and_native_paths_agree(media, name, options):
    Replaced.calls.clear()
    staged = Replaced(0, *options)._get_data(av.open(media[name]), (0, 700))
    native = Provider(0, *options)._get_data(av.open(media[name]), (0, 700))
    assert Replaced.calls == ["read", "format"]
    np.testing.assert_array_equal(staged.audio_array, native.audio_array)
    assert staged.timestamps.tolist() == native.timestamps.tolist()
    assert staged._audio_array.strides == native._audio_array.strides
    assert (staged.sample_format, staged.layout, staged.sampling_rate) == (native.sample_format, native.layout, native.sampling_rate)


@pytest.mark.parametrize(
    "make_frame",
    [lambda: frame(0, 3, rate=8000),  # 3 mono samples: not whole stereo instants
     lambda: frame(0, 4, rate=8000, fmt="flt", values=[[0.5, -0.25, 1.0, 2.0]])],  # float bytes read as s16
)
def test_frames_not_matching_the_stream_give_the_same_on_both_paths(make_frame):
    results = []
    for provider in (Replaced, Provider):
        try:
            results.append(provider(0, None, None, None, None)._get_data(StandInContainer([[make_frame()]], list, list), None).audio_array)
        except ValueError as error:
            results.append(str(error))
    if isinstance(results[0], str):
        assert results[0] == results[1] and "reshape" in results[0]
    else:
        np.testing.assert_array_equal(results[0], results[1])
        assert results[0].shape == (2, 4)


def test_instance_overrides_are_used(media):
    seen = {}
    p = Provider(0, None, None, None, None)
    p.SOUND_SIGNAL_TYPE = lambda **kwargs: seen.update(kwargs) or "built"
    p._ignore_invalid_frames = lambda frames: (f for i, f in enumerate(frames) if i < 2)
    assert p._get_data(av.open(media["wav"]), None) == "built"
    assert seen["timestamps"] == [(0, 0), (1024, 1024)] and seen["audio_array"].shape == (1, 2048)
    assert sorted(seen) == ["audio_array", "codec_name", "layout", "sample_format", "sampling_rate", "time_base", "timestamps"]
