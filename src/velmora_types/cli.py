"""Command-line tool: turn a recorded video into the package's typed signals.

    velmora-types inspect [FILE] [options]     audio and video of a media file
    velmora-types extract SOURCE... --out DIR  many media files at once, on Dask's distributed scheduler
    velmora-types convert KIND IN.json [...]   rebuild a dictionary form through its provider
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import math
import sys
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass, fields
from fractions import Fraction
from pathlib import Path

import av
import numpy as np

PROG = "velmora-types"

# kind -> (module, provider class)
CONVERTERS = {
    "pose": ("body_keypoints", "_PoseObjectProvider"),
    "face": ("head_landmarks", "_FaceObjectProvider"),
    "transcript": ("spoken_words", "_TranscriptObjectProvider"),
    "metric": ("scalar_measure", "_MetricObjectProvider"),
}


class UserError(Exception):
    """A problem the user can fix: reported as one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UserError(message)


def parse_roi(text: str) -> tuple[int, int]:
    start, sep, end = text.partition(":")
    try:
        if not sep:
            raise ValueError
        return int(start), int(end)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected START:END in milliseconds, got {text!r}") from None


def parse_size(text: str) -> tuple[int, int]:
    width, sep, height = text.lower().partition("x")
    try:
        if not sep or int(width) <= 0 or int(height) <= 0:
            raise ValueError
        return int(width), int(height)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, got {text!r}") from None


def positive_number(text: str) -> float:
    try:
        value = float(text)
        if not 0 < value < math.inf:
            raise ValueError
        return value
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}") from None


def positive_int(text: str) -> int:
    try:
        value = int(text)
        if value <= 0:
            raise ValueError
        return value
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None


# The sample formats and layouts the audio provider can return.
SAMPLE_FORMATS = ["s16", "s16p", "s32", "s32p", "flt", "fltp", "dbl", "dblp"]
LAYOUTS = ["mono", "stereo"]
# What a stream's failure can raise; reported as that stream's error line.
MEDIA_ERRORS = (OSError, av.error.FFmpegError, ValueError, TypeError, KeyError, IndexError)


def add_media_options(parser: argparse.ArgumentParser) -> None:
    """The decoding options of one media file, mirroring the audio and video providers."""
    parser.add_argument("--roi", type=parse_roi, help="region of interest START:END in milliseconds")
    audio = parser.add_argument_group("audio")
    audio.add_argument("--rate", type=positive_int, help="resample to this sampling rate in Hz")
    audio.add_argument(
        "--layout", choices=LAYOUTS, help="channel layout to convert to (default: the stream's; other layouts are downmixed to stereo)"
    )
    audio.add_argument("--sample-format", choices=SAMPLE_FORMATS, help="sample format to convert to")
    audio.add_argument("--group-size", type=positive_int, help="group samples into frames of at least this size")
    audio.add_argument("--audio-stream", type=int, default=0, help="index among the audio streams (default 0)")
    video = parser.add_argument_group("video")
    video.add_argument("--pixel-format", choices=["rgb24", "bgr24"], default="rgb24", help="pixel format of the frames (default rgb24)")
    video.add_argument("--size", type=parse_size, help="resize the frames to WIDTHxHEIGHT")
    video.add_argument("--rotation", type=int, choices=[0, 90, 180, 270], help="extra counter-clockwise rotation")
    video.add_argument("--video-stream", type=int, default=0, help="index among the video streams (default 0)")
    video.add_argument(
        "--decoder-threads", type=positive_int,
        help="threads decoding the video (default: the cores, shared among the files decoded at once)",
    )


def add_frame_options(group) -> None:
    """Which decoded frames go into frames.npy."""
    choice = group.add_mutually_exclusive_group()
    choice.add_argument("--every", type=positive_int, default=1, help="keep every N-th frame in frames.npy (default 1)")
    choice.add_argument("--fps", type=positive_number, help="keep frames sampled at this rate by their timestamps instead")


def build_parser() -> Parser:
    parser = Parser(prog=PROG, description="Typed signals of a recorded video.")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=Parser)

    inspect = commands.add_parser("inspect", help="decode the audio and video of a media file and describe them")
    inspect.add_argument("file", nargs="?", help="media file (default: a built-in sample made on first use)")
    add_media_options(inspect)
    output = inspect.add_argument_group("output")
    output.add_argument("--out", type=Path, help="write audio.npy, audio_timestamps.npy, frames.npy and summary.json here")
    add_frame_options(output)
    output.add_argument("--preview", type=Path, help="write a contact sheet of frames above the waveform (PNG)")
    inspect.set_defaults(run=run_inspect)

    extract = commands.add_parser(
        "extract", help="extract many media files into arrays, on Dask's distributed scheduler (extra [corpus])"
    )
    extract.add_argument(
        "sources", nargs="+", metavar="SOURCE", help="media file, folder (searched recursively) or @manifest.txt of paths"
    )
    extract.add_argument("--out", type=Path, required=True, metavar="DIR", help="write each file's outputs under DIR/<its relative path>/")
    extract.add_argument("--glob", help="only files of the folders whose relative path matches this pattern (e.g. '*.mp4')")
    extract.add_argument("--force", action="store_true", help="extract again the files whose outputs are complete")
    add_media_options(extract)
    add_frame_options(extract.add_argument_group("output"))
    cluster = extract.add_argument_group("cluster")
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask scheduler (e.g. tcp://host:8786)")
    cluster.add_argument("--workers", type=positive_int, help="worker processes of the local cluster (default: one per core)")
    extract.set_defaults(run=run_extract)

    convert = commands.add_parser("convert", help="rebuild a dictionary form (JSON) through its provider")
    convert.add_argument("kind", choices=sorted(CONVERTERS))
    convert.add_argument("input", type=Path, help="JSON file holding the dictionary form")
    convert.add_argument("--roi", type=parse_roi, help="cut to START:END in milliseconds")
    convert.add_argument("-o", "--output", type=Path, help="write the (cut) dictionary form here as JSON")
    convert.set_defaults(run=run_convert)
    return parser


# --- reading one media file: plain functions, no printing --------------------------------


@dataclass(frozen=True)
class MediaOptions:
    """How to decode one media file; the fields are the options of `add_media_options`."""

    roi: tuple[int, int] | None = None
    rate: int | None = None
    layout: str | None = None
    sample_format: str | None = None
    group_size: int | None = None
    audio_stream: int = 0
    pixel_format: str = "rgb24"
    size: tuple[int, int] | None = None
    rotation: int | None = None
    video_stream: int = 0
    decoder_threads: int | None = None

    @classmethod
    def from_args(cls, args: argparse.Namespace) -> MediaOptions:
        return cls(**{field.name: getattr(args, field.name) for field in fields(cls)})


def open_media(path: Path):
    try:
        return av.open(str(path))
    except av.error.FFmpegError as error:
        raise UserError(f"{path}: not a media file FFmpeg can read ({error.strerror or error})") from None


def stream_counts(path: Path) -> tuple[int, int]:
    container = open_media(path)
    try:
        return len(container.streams.audio), len(container.streams.video)
    finally:
        container.close()


def check_stream_indices(path: Path, options: MediaOptions) -> tuple[int, int]:
    """The numbers of audio and video streams; a chosen stream that does not exist is a user error."""
    n_audio, n_video = stream_counts(path)
    if not n_audio and not n_video:
        raise UserError(f"{path}: holds no audio or video stream")
    for kind, index, count in (("audio", options.audio_stream, n_audio), ("video", options.video_stream, n_video)):
        if count and not -count <= index < count:
            raise UserError(f"{path}: no {kind} stream {index} (the file has {count})")
    return n_audio, n_video


def audio_layout(path: Path, options: MediaOptions) -> tuple[str | None, str | None]:
    """The layout to ask the provider for, and the stream layout it downmixes (None when none).

    The provider returns mono and stereo only; any other stream layout (5.1 movie
    soundtracks, for one) is downmixed to stereo unless a layout was chosen."""
    if options.layout is not None:
        return options.layout, None
    container = open_media(path)
    try:
        layout = container.streams.audio[options.audio_stream].layout
    finally:
        container.close()
    if layout.nb_channels > 1 and layout.name != "stereo":
        return "stereo", layout.name
    return None, None


def read_audio(path: Path, options: MediaOptions) -> tuple[dict, dict[str, np.ndarray]]:
    """Summary figures of the audio stream and its arrays `audio` (channels, samples) and `audio_timestamps`."""
    from .sound_signal import _AudioObjectProvider

    layout, downmixed_from = audio_layout(path, options)
    provider = _AudioObjectProvider(options.audio_stream, options.rate, options.sample_format, layout, options.group_size)
    audio = provider._get_data(open_media(path), options.roi)
    samples = audio.audio_array
    levels = []
    for index, channel in enumerate(samples):
        peak = float(np.max(np.abs(channel))) if channel.size else 0.0
        rms = float(np.sqrt(np.mean(np.square(channel, dtype=np.float64)))) if channel.size else 0.0
        levels.append({"channel": index, "peak": peak, "rms": rms})
    summary = {
        "summary": str(audio),
        "sampling_rate": audio.sampling_rate,
        "layout": audio.layout,
        "downmixed_from": downmixed_from,
        "codec": audio.codec_name,
        "samples_per_channel": int(samples.shape[1]),
        "duration_s": samples.shape[1] / audio.sampling_rate if audio.sampling_rate else None,
        "levels": levels,
    }
    return summary, {"audio": samples, "audio_timestamps": audio.timestamps}


class Progress:
    """A one-line progress bar on stderr, shown only on a terminal; redrawn every `every` steps."""

    def __init__(self, total: int | None, wanted: bool, label: str = "decoding frames", every: int = 5):
        self.total, self.count = total, 0
        self.label, self.every = label, every
        self.enabled = wanted and sys.stderr.isatty()

    def step(self, note: str = ""):
        self.count += 1
        if self.enabled and (self.count % self.every == 0 or self.count == self.total):
            if self.total:
                done = min(self.count / self.total, 1.0)
                bar = "#" * int(done * 30)
                line = f"{self.label} [{bar:<30}] {self.count}/{self.total}"
            else:
                line = f"{self.label} {self.count}"
            sys.stderr.write(f"\r{line}{note}\x1b[K")
            sys.stderr.flush()

    def finish(self):
        if self.enabled and self.count:
            sys.stderr.write("\n")


@dataclass(frozen=True)
class FrameSelection:
    """Which decoded frames are kept: every N-th, or with `fps` one frame per 1/fps seconds by timestamp
    (for each time k/fps from the first frame, the frame nearest to it on an even timeline)."""

    every: int = 1
    fps: float | None = None

    def __post_init__(self):
        if type(self.every) is not int or self.every <= 0:
            raise ValueError(f"`every` must be a positive integer, got {self.every!r}")
        if self.fps is not None and not 0 < self.fps < math.inf:
            raise ValueError(f"`fps` must be a positive number, got {self.fps!r}")
        if self.fps is not None and self.every != 1:
            raise ValueError("give `every` or `fps`, not both")

    def picker(self, time_base: Fraction, frame_rate: float) -> Callable[[int, int], bool]:
        """keep(index, pts) for the frames of a stream, called in presentation order.

        Frame k/fps is the first frame at or after k/fps less half a frame period, so a rate
        given to a few digits (29.97 for 30000/1001) still keeps every frame."""
        if self.fps is None:
            return lambda index, pts: index % self.every == 0
        rate = Fraction(str(self.fps))
        half_frame = 1 / (2 * Fraction(frame_rate)) if frame_rate > 0 else Fraction(0)
        first, last_slot = None, -1

        def by_time(index: int, pts: int) -> bool:
            nonlocal first, last_slot
            first = pts if first is None else first
            slot = math.floor(((pts - first) * time_base + half_frame) * rate)
            if slot <= last_slot:
                return False
            last_slot = slot
            return True

        return by_time


def open_video(path: Path, options: MediaOptions):
    """The file opened for the video provider, with the decoder thread count of the options if set."""
    container = open_media(path)
    if options.decoder_threads is not None:
        stream = container.streams.video[options.video_stream]
        stream.thread_type = "AUTO" if options.decoder_threads > 1 else "SLICE"
        stream.thread_count = options.decoder_threads
    return container


class FramesFile:
    """A .npy file of frames written one at a time, so that the kept frames of a long video
    need not fit in memory: the same bytes as np.save of the stacked frames. The file is
    removed again when writing ends by an exception."""

    def __init__(self, path: Path, frame_shape: tuple[int, ...]):
        self.path, self.frame_shape, self.count = path, frame_shape, 0
        self.file = open(path, "wb")
        self._write_header()

    def _write_header(self) -> None:
        # The header is 128 bytes for any frame count below 10**20, so it is rewritten in place.
        header = {"descr": "|u1", "fortran_order": False, "shape": (self.count, *self.frame_shape)}
        np.lib.format.write_array_header_1_0(self.file, header)

    def append(self, frame: np.ndarray) -> None:
        if frame.shape != self.frame_shape or frame.dtype != np.uint8:
            raise ValueError(f"frame of shape {frame.shape} and type {frame.dtype}, expected {self.frame_shape} uint8")
        self.file.write(np.ascontiguousarray(frame).data)
        self.count += 1

    def __enter__(self) -> FramesFile:
        return self

    def __exit__(self, kind, error, trace) -> None:
        if kind is None:
            self.file.seek(0)
            self._write_header()
        self.file.close()
        if kind is not None:
            self.path.unlink(missing_ok=True)


def read_video(
    path: Path,
    options: MediaOptions,
    keep: FrameSelection | None = None,
    show_progress: bool = False,
    frames_file: Path | None = None,
) -> tuple[dict, dict[str, np.ndarray]]:
    """Summary figures of the video stream; with `keep` also the array `frames` of the frames it
    selects, or with `frames_file` those frames written to that .npy file instead."""
    from .frame_stream import _VideoObjectProvider

    width, height = options.size if options.size else (None, None)
    provider = _VideoObjectProvider(options.video_stream, options.pixel_format, options.rotation, height, width)
    # The provider decodes the first frame for the stream's recorded rotation; that
    # reading is kept here rather than decoding the frame a second time.
    recorded: list[int | None] = []

    def read_rotation(video_stream):
        recorded.append(_VideoObjectProvider._read_frame_rotation(video_stream))
        return recorded[-1]

    provider._read_frame_rotation = read_rotation  # type: ignore[method-assign]  # looked up on the instance
    video = provider._get_data(open_video(path, options), options.roi)
    expected = None
    if video.duration == video.duration and video.framerate:  # not NaN
        expected = max(1, round(video.duration * video.framerate))
    progress = Progress(expected, show_progress)
    keeps = keep.picker(video.time_base, video.framerate) if keep else None
    frame_shape = (video.height, video.width, 3)
    pts: list[int] = []
    kept: list[np.ndarray] = []
    written = FramesFile(frames_file, frame_shape) if keeps and frames_file else None
    with written or contextlib.nullcontext():
        store = written.append if written else kept.append
        for index, frame in enumerate(video.frames):
            pts.append(frame.pts)
            if keeps and keeps(index, frame.pts):
                store(frame.array)
            progress.step()
    progress.finish()
    time_base = video.time_base
    summary = {
        "summary": str(video),
        "codec": video.codec_name,
        "size": [video.width, video.height],
        "framerate": video.framerate,
        "duration_s": video.duration if video.duration == video.duration else None,
        "frames": len(pts),
        "first_pts": pts[0] if pts else None,
        "last_pts": pts[-1] if pts else None,
        "last_time_s": float(pts[-1] * time_base) if pts and pts[-1] is not None else None,
        "recorded_rotation": recorded[0],
    }
    if not keep or frames_file:
        return summary, {}
    frames = np.stack(kept) if kept else np.zeros((0, *frame_shape), dtype=np.uint8)
    return summary, {"frames": frames}


def read_stream(read, *args, **kwargs) -> tuple[dict, dict[str, np.ndarray]]:
    """`read(*args, **kwargs)`, or, when the stream fails, the summary {"error": "Type: message"} and no arrays."""
    try:
        return read(*args, **kwargs)
    except MEDIA_ERRORS as error:
        return {"error": f"{type(error).__name__}: {error}"}, {}


def read_media(
    path: Path,
    options: MediaOptions,
    keep: FrameSelection | None = None,
    show_progress: bool = False,
    frames_file: Path | None = None,
) -> tuple[dict, dict[str, np.ndarray]]:
    """Summary and arrays of both streams of one file (`frames_file` as for `read_video`).

    The summary holds `audio` and `video`: the stream's figures, {"error": ...} when that
    stream failed (the other one is still read), or None when the file has no such stream.
    A file that cannot be opened, has no stream or lacks a chosen stream raises UserError."""
    n_audio, n_video = check_stream_indices(path, options)
    summary: dict = {"file": str(path), "roi_ms": list(options.roi) if options.roi else None, "audio": None, "video": None}
    arrays: dict[str, np.ndarray] = {}
    if n_audio:
        summary["audio"], audio_arrays = read_stream(read_audio, path, options)
        arrays.update(audio_arrays)
    if n_video:
        summary["video"], video_arrays = read_stream(read_video, path, options, keep, show_progress, frames_file)
        arrays.update(video_arrays)
    return summary, arrays


def failed_streams(summary: dict) -> list[str]:
    """The streams of a `read_media` summary that failed."""
    return [kind for kind in ("audio", "video") if summary[kind] is not None and "error" in summary[kind]]


def write_arrays(directory: Path, arrays: dict[str, np.ndarray]) -> None:
    """One NAME.npy per array."""
    directory.mkdir(parents=True, exist_ok=True)
    for name, array in arrays.items():
        np.save(directory / f"{name}.npy", array)


def write_summary(directory: Path, summary: dict) -> None:
    (directory / "summary.json").write_text(json.dumps(summary, indent=2) + "\n")


def write_outputs(directory: Path, summary: dict, arrays: dict[str, np.ndarray]) -> None:
    """One NAME.npy per array and summary.json."""
    write_arrays(directory, arrays)
    write_summary(directory, summary)


# --- inspect -------------------------------------------------------------------------


def decibels(level: float) -> str:
    return f"{20 * math.log10(level):.1f} dBFS" if level > 0 else "-inf dBFS"


def print_audio(facts: dict) -> None:
    print(f"audio: {facts['summary']}")
    if facts["downmixed_from"]:
        print(f"  downmixed from {facts['downmixed_from']}")
    duration = f"{facts['duration_s']:.3f} s" if facts["duration_s"] is not None else "unknown"
    print(f"  duration {duration}, {facts['samples_per_channel']} samples per channel, codec {facts['codec']}")
    for level in facts["levels"]:
        print(
            f"  channel {level['channel']}: peak {level['peak']:.4f} ({decibels(level['peak'])}), "
            f"RMS {level['rms']:.4f} ({decibels(level['rms'])})"
        )


def print_video(facts: dict) -> None:
    print(f"video: {facts['summary']}")
    duration = f"{facts['duration_s']:.3f} s" if facts["duration_s"] is not None else "unknown"
    last = f" ({facts['last_time_s']:.3f} s)" if facts["last_time_s"] is not None else ""
    print(
        f"  duration {duration}, {facts['frames']} frames, first PTS {facts['first_pts']}, "
        f"last PTS {facts['last_pts']}{last}, recorded rotation {facts['recorded_rotation']}"
    )


def write_preview(path: Path, frames: np.ndarray | None, samples: np.ndarray | None) -> None:
    """A contact sheet of up to eight frames above the waveform of the first audio channel."""
    try:
        from PIL import Image, ImageDraw  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        raise UserError("--preview needs Pillow: pip install 'velmora_types[cli]'") from None
    thumbs = []
    if frames is not None and len(frames):
        picks = np.linspace(0, len(frames) - 1, num=min(8, len(frames))).round().astype(int)
        for i in picks:
            image = Image.fromarray(np.ascontiguousarray(frames[i][..., :3]).astype(np.uint8))
            image.thumbnail((160, 120))
            thumbs.append(image)
    width = max(640, sum(t.width for t in thumbs[:4]) if thumbs else 0)
    rows = [thumbs[i : i + 4] for i in range(0, len(thumbs), 4)]
    sheet_height = sum(max(t.height for t in row) for row in rows)
    wave_height = 160 if samples is not None else 0
    sheet = Image.new("RGB", (width, max(1, sheet_height + wave_height)), "black")
    y = 0
    for row in rows:
        x = 0
        for thumb in row:
            sheet.paste(thumb, (x, y))
            x += thumb.width
        y += max(t.height for t in row)
    if samples is not None:
        draw = ImageDraw.Draw(sheet)
        signal = samples[0]
        middle = y + wave_height // 2
        draw.line([(0, middle), (width, middle)], fill=(60, 60, 60))
        if signal.size:
            edges = np.linspace(0, signal.size, num=width + 1).astype(int)
            for x in range(width):
                chunk = signal[edges[x] : max(edges[x + 1], edges[x] + 1)]
                low, high = float(chunk.min()), float(chunk.max())
                draw.line([(x, middle - high * wave_height / 2), (x, middle - low * wave_height / 2)], fill=(80, 200, 120))
    path.parent.mkdir(parents=True, exist_ok=True)
    sheet.save(path, format="PNG")


def run_inspect(args) -> int:
    """Exit status 0 when both streams were reported, 1 when one failed (its error line is printed)."""
    if args.file is None:
        from .sample import sample_path

        path = sample_path()
    else:
        path = Path(args.file)
        if not path.is_file():
            raise UserError(f"{path}: no such file")
    keep = FrameSelection(args.every, args.fps) if args.out else (FrameSelection() if args.preview else None)
    summary, arrays = read_media(path, MediaOptions.from_args(args), keep, show_progress=True)
    print(f"file: {path}")
    for kind, print_facts in (("audio", print_audio), ("video", print_video)):
        facts = summary[kind]
        if facts is None:
            print(f"{kind}: no {kind} stream")
        elif "error" in facts:
            print(f"{kind}: error: {facts['error']}")
        else:
            print_facts(facts)
    if args.out:
        write_outputs(args.out, summary, arrays)
        print(f"wrote {args.out}")
    if args.preview:
        write_preview(args.preview, arrays.get("frames"), arrays.get("audio"))
        print(f"wrote {args.preview}")
    return 1 if failed_streams(summary) else 0


# --- extract -------------------------------------------------------------------------


class CorpusProgress:
    """The progress bar of `extract`: files done / total, failures and rate."""

    def __init__(self) -> None:
        self.bar: Progress | None = None
        self.total, self.started = 0, time.perf_counter()

    def __call__(self, done: int, total: int, failed: int) -> None:
        if self.bar is None:  # the first call, before any file is done
            self.bar, self.total, self.started = Progress(total, True, "extracting files", every=1), total, time.perf_counter()
        if done:
            rate = done / max(time.perf_counter() - self.started, 1e-9)
            self.bar.step(f", {failed} failed, {rate:.2f} files/s")

    def finish(self):
        if self.bar is not None:
            self.bar.finish()
            self.bar = None


def run_extract(args) -> int:
    """Exit status 0 when every file was extracted, 1 when some failed (each is listed on stderr)."""
    from . import corpus

    try:
        corpus.require_dependencies()
    except corpus.MissingDependency as error:
        raise UserError(str(error)) from None
    if args.scheduler and args.workers:
        raise UserError("--workers sets up the local cluster; with --scheduler the cluster's workers are used")
    client = None
    if args.scheduler:
        from distributed import Client

        try:
            client = Client(args.scheduler, timeout="10s")
        except OSError as error:
            raise UserError(f"cannot reach the Dask scheduler at {args.scheduler} ({error})") from None
    progress = CorpusProgress()
    try:
        rows = corpus.extract(
            args.sources, args.out, client=client, workers=args.workers, force=args.force, glob=args.glob,
            every=args.every, fps=args.fps, progress=progress, **asdict(MediaOptions.from_args(args)),
        )
    except corpus.SourceError as error:
        raise UserError(str(error)) from None
    except KeyboardInterrupt:
        progress.finish()
        print(f"{PROG}: interrupted; the same command goes on where this run stopped", file=sys.stderr)
        return 130
    finally:
        progress.finish()
        if client is not None:
            client.close()
    failed = [row for row in rows if row["status"] != "ok"]
    for row in failed:
        print(f"failed: {row['path']}: {row['error']}", file=sys.stderr)
    extracted = progress.total - len(failed)
    print(
        f"{len(rows)} files: {extracted} extracted, {len(rows) - progress.total} already done, {len(failed)} failed; "
        f"summary in {args.out / corpus.SUMMARY_PARQUET}"
    )
    return 1 if failed else 0


# --- convert -------------------------------------------------------------------------


def describe(obj) -> str:
    """The object's summary line; the face type has no text form of its own."""
    if type(obj).__str__ is object.__str__:
        face = obj.face_array
        return f"{type(obj).__name__}(face_array: {face.shape}, timestamps: {len(obj.timestamps)})"
    return str(obj)


def run_convert(args) -> int:
    try:
        data = json.loads(args.input.read_text())
    except FileNotFoundError:
        raise UserError(f"{args.input}: no such file") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise UserError(f"{args.input}: not valid JSON ({error})") from None
    if not isinstance(data, dict):
        raise UserError(f"{args.input}: expected a JSON object, got {type(data).__name__}")
    module_name, provider_name = CONVERTERS[args.kind]
    module = importlib.import_module(f"velmora_types.{module_name}")
    obj = getattr(module, provider_name)()._get_data(data, args.roi)
    print(describe(obj))
    if args.output:
        args.output.write_text(json.dumps(obj.to_dict()) + "\n")
        print(f"wrote {args.output}")
    return 0


def main(argv=None) -> int:
    try:
        args = build_parser().parse_args(argv)
        return args.run(args)
    except UserError as error:
        message = str(error)
    except MEDIA_ERRORS as error:
        message = f"{type(error).__name__}: {error}"
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
