"""Command-line tool: turn a recorded video into the package's typed signals.

    velmora-types inspect [FILE] [options]     audio and video of a media file
    velmora-types convert KIND IN.json [...]   rebuild a dictionary form through its provider
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import sys
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from .interfaces import AudioInterface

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


def positive_int(text: str) -> int:
    try:
        value = int(text)
        if value <= 0:
            raise ValueError
        return value
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None


def build_parser() -> Parser:
    parser = Parser(prog=PROG, description="Typed signals of a recorded video.")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=Parser)

    inspect = commands.add_parser("inspect", help="decode the audio and video of a media file and describe them")
    inspect.add_argument("file", nargs="?", help="media file (default: a built-in sample made on first use)")
    inspect.add_argument("--roi", type=parse_roi, help="region of interest START:END in milliseconds")
    audio = inspect.add_argument_group("audio")
    audio.add_argument("--rate", type=positive_int, help="resample to this sampling rate in Hz")
    audio.add_argument("--layout", help="channel layout to convert to (mono, stereo, ...)")
    audio.add_argument("--sample-format", help="sample format to convert to (s16, fltp, ...)")
    audio.add_argument("--group-size", type=positive_int, help="group samples into frames of at least this size")
    audio.add_argument("--audio-stream", type=int, default=0, help="index among the audio streams (default 0)")
    video = inspect.add_argument_group("video")
    video.add_argument("--pixel-format", choices=["rgb24", "bgr24"], default="rgb24", help="pixel format of the frames (default rgb24)")
    video.add_argument("--size", type=parse_size, help="resize the frames to WIDTHxHEIGHT")
    video.add_argument("--rotation", type=int, choices=[0, 90, 180, 270], help="extra counter-clockwise rotation")
    video.add_argument("--video-stream", type=int, default=0, help="index among the video streams (default 0)")
    output = inspect.add_argument_group("output")
    output.add_argument("--out", type=Path, help="write audio.npy, audio_timestamps.npy, frames.npy and summary.json here")
    output.add_argument("--every", type=positive_int, default=1, help="keep every N-th frame in frames.npy (default 1)")
    output.add_argument("--preview", type=Path, help="write a contact sheet of frames above the waveform (PNG)")
    inspect.set_defaults(run=run_inspect)

    convert = commands.add_parser("convert", help="rebuild a dictionary form (JSON) through its provider")
    convert.add_argument("kind", choices=sorted(CONVERTERS))
    convert.add_argument("input", type=Path, help="JSON file holding the dictionary form")
    convert.add_argument("--roi", type=parse_roi, help="cut to START:END in milliseconds")
    convert.add_argument("-o", "--output", type=Path, help="write the (cut) dictionary form here as JSON")
    convert.set_defaults(run=run_convert)
    return parser


# --- inspect -------------------------------------------------------------------------


def open_media(path: Path):
    import av

    try:
        return av.open(str(path))
    except av.error.FFmpegError as error:
        raise UserError(f"{path}: not a media file FFmpeg can read ({error.strerror or error})") from None


def decibels(level: float) -> str:
    return f"{20 * math.log10(level):.1f} dBFS" if level > 0 else "-inf dBFS"


def read_audio(path: Path, args) -> tuple[dict, AudioInterface]:
    from .sound_signal import _AudioObjectProvider

    provider = _AudioObjectProvider(args.audio_stream, args.rate, args.sample_format, args.layout, args.group_size)
    audio = provider._get_data(open_media(path), args.roi)
    samples = audio.audio_array
    channels = samples.reshape(samples.shape[0], -1) if samples.ndim > 1 else samples.reshape(1, -1)
    levels = []
    for index, channel in enumerate(channels):
        peak = float(np.max(np.abs(channel))) if channel.size else 0.0
        rms = float(np.sqrt(np.mean(np.square(channel, dtype=np.float64)))) if channel.size else 0.0
        levels.append({"channel": index, "peak": peak, "rms": rms})
    summary = {
        "summary": str(audio),
        "sampling_rate": audio.sampling_rate,
        "layout": audio.layout,
        "codec": audio.codec_name,
        "samples_per_channel": int(channels.shape[1]),
        "duration_s": channels.shape[1] / audio.sampling_rate if audio.sampling_rate else None,
        "levels": levels,
    }
    return summary, audio


def recorded_rotation(path: Path, stream_index: int) -> int:
    from .frame_stream import _VideoObjectProvider

    container = open_media(path)
    try:
        return _VideoObjectProvider._read_frame_rotation(container.streams.video[stream_index])
    finally:
        container.close()


class Progress:
    """A one-line progress bar on stderr, shown only on a terminal."""

    def __init__(self, total: int | None):
        self.total, self.count = total, 0
        self.enabled = sys.stderr.isatty()

    def step(self):
        self.count += 1
        if self.enabled and (self.count % 5 == 0 or self.count == self.total):
            if self.total:
                done = min(self.count / self.total, 1.0)
                bar = "#" * int(done * 30)
                sys.stderr.write(f"\rdecoding frames [{bar:<30}] {self.count}/{self.total}")
            else:
                sys.stderr.write(f"\rdecoding frames {self.count}")
            sys.stderr.flush()

    def finish(self):
        if self.enabled and self.count:
            sys.stderr.write("\n")


def read_video(path: Path, args, keep_every: int | None) -> tuple[dict, list]:
    from .frame_stream import _VideoObjectProvider

    width, height = args.size if args.size else (None, None)
    rotation = recorded_rotation(path, args.video_stream)
    provider = _VideoObjectProvider(args.video_stream, args.pixel_format, args.rotation, height, width)
    video = provider._get_data(open_media(path), args.roi)
    expected = None
    if video.duration == video.duration and video.framerate:  # not NaN
        expected = max(1, round(video.duration * video.framerate))
    progress = Progress(expected)
    kept, pts = [], []
    for index, frame in enumerate(video.frames):
        pts.append(frame.pts)
        if keep_every and index % keep_every == 0:
            kept.append(frame.array)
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
        "recorded_rotation": rotation,
    }
    return summary, kept


def stream_counts(path: Path) -> tuple[int, int]:
    container = open_media(path)
    try:
        return len(container.streams.audio), len(container.streams.video)
    finally:
        container.close()


def write_preview(path: Path, frames: list, audio) -> None:
    try:
        from PIL import Image, ImageDraw  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        raise UserError("--preview needs Pillow: pip install 'velmora_types[cli]'") from None
    thumbs = []
    if frames:
        picks = np.linspace(0, len(frames) - 1, num=min(8, len(frames))).round().astype(int)
        for i in picks:
            image = Image.fromarray(np.ascontiguousarray(frames[i][..., :3]).astype(np.uint8))
            image.thumbnail((160, 120))
            thumbs.append(image)
    width = max(640, sum(t.width for t in thumbs[:4]) if thumbs else 0)
    rows = [thumbs[i : i + 4] for i in range(0, len(thumbs), 4)]
    sheet_height = sum(max(t.height for t in row) for row in rows)
    wave_height = 160 if audio is not None else 0
    sheet = Image.new("RGB", (width, max(1, sheet_height + wave_height)), "black")
    y = 0
    for row in rows:
        x = 0
        for thumb in row:
            sheet.paste(thumb, (x, y))
            x += thumb.width
        y += max(t.height for t in row)
    if audio is not None:
        draw = ImageDraw.Draw(sheet)
        samples = audio.audio_array
        signal = samples.reshape(samples.shape[0], -1)[0] if samples.ndim > 1 else samples.reshape(-1)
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
    if args.file is None:
        from .sample import sample_path

        path = sample_path()
    else:
        path = Path(args.file)
        if not path.is_file():
            raise UserError(f"{path}: no such file")
    n_audio, n_video = stream_counts(path)
    if not n_audio and not n_video:
        raise UserError(f"{path}: holds no audio or video stream")
    summary: dict = {"file": str(path), "roi_ms": list(args.roi) if args.roi else None}
    print(f"file: {path}")

    audio: AudioInterface | None = None
    if n_audio:
        summary["audio"], audio = read_audio(path, args)
        facts = summary["audio"]
        print(f"audio: {facts['summary']}")
        duration = f"{facts['duration_s']:.3f} s" if facts["duration_s"] is not None else "unknown"
        print(f"  duration {duration}, {facts['samples_per_channel']} samples per channel, codec {facts['codec']}")
        for level in facts["levels"]:
            print(
                f"  channel {level['channel']}: peak {level['peak']:.4f} ({decibels(level['peak'])}), "
                f"RMS {level['rms']:.4f} ({decibels(level['rms'])})"
            )
    else:
        print("audio: no audio stream")

    frames: list = []
    if n_video:
        keep = args.every if args.out else (1 if args.preview else None)
        summary["video"], frames = read_video(path, args, keep)
        facts = summary["video"]
        print(f"video: {facts['summary']}")
        duration = f"{facts['duration_s']:.3f} s" if facts["duration_s"] is not None else "unknown"
        last = f" ({facts['last_time_s']:.3f} s)" if facts["last_time_s"] is not None else ""
        print(
            f"  duration {duration}, {facts['frames']} frames, first PTS {facts['first_pts']}, "
            f"last PTS {facts['last_pts']}{last}, recorded rotation {facts['recorded_rotation']}"
        )
    else:
        print("video: no video stream")

    if args.out:
        args.out.mkdir(parents=True, exist_ok=True)
        if audio is not None:
            np.save(args.out / "audio.npy", audio.audio_array)
            np.save(args.out / "audio_timestamps.npy", audio.timestamps)
        if n_video:
            stacked = np.stack(frames) if frames else np.zeros((0, 0, 0, 3), dtype=np.uint8)
            np.save(args.out / "frames.npy", stacked)
        (args.out / "summary.json").write_text(json.dumps(summary, indent=2) + "\n")
        print(f"wrote {args.out}")
    if args.preview:
        write_preview(args.preview, frames, audio)
        print(f"wrote {args.preview}")
    return 0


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
    import av

    try:
        args = build_parser().parse_args(argv)
        return args.run(args)
    except UserError as error:
        message = str(error)
    except (OSError, av.error.FFmpegError, ValueError, TypeError, KeyError, IndexError) as error:
        message = f"{type(error).__name__}: {error}"
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
