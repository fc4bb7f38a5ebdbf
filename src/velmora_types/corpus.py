"""Many media files at once, on Dask's distributed scheduler.

    rows = extract(["recordings/"], "arrays/", every=10, layout="mono")

Each media file is one task: a worker process opens it, runs the audio and the video
provider with the options of `velmora-types inspect`, and writes `audio.npy`,
`audio_timestamps.npy`, `frames.npy` and `summary.json` under
``OUT/<path of the file relative to the sources>/``. Only a small summary row travels
back; `OUT/summary.parquet` holds one row per file. The scheduler is Dask's: a
`LocalCluster` of this machine by default, or the `distributed.Client` a caller passes
(a cluster whose workers see the same files and output folder).

A file's outputs appear all at once: they are written to a hidden temporary folder
beside their place and renamed into it when complete. A later run skips the files
whose outputs are complete and were made with the same options; `force=True` redoes
them. Files that failed are tried again by the next run.
"""

from __future__ import annotations

import json
import os
import shutil
import time
from collections.abc import Callable, Iterable, Sequence
from contextlib import contextmanager
from dataclasses import asdict, dataclass, replace
from pathlib import Path, PurePosixPath

from .cli import FrameSelection, MediaOptions, UserError, failed_streams, read_media, write_arrays, write_summary

INSTALL_HINT = "pip install 'velmora_types[corpus]'"

# Files a folder search picks up, by extension (lower case).
MEDIA_EXTENSIONS = frozenset(
    ".3gp .aac .aif .aiff .avi .flac .flv .m2ts .m4a .m4v .mka .mkv .mov .mp3 .mp4 .mpeg .mpg .mts .mxf "
    ".oga .ogg .ogv .opus .ts .wav .webm .wma .wmv".split()
)

SUMMARY_PARQUET = "summary.parquet"


class MissingDependency(ImportError):
    """Dask's distributed scheduler or pyarrow is not installed."""


def require_dependencies() -> None:
    """Raises MissingDependency naming what to install when dask.distributed or pyarrow is missing."""
    missing = []
    for module in ("distributed", "pyarrow"):
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if missing:
        raise MissingDependency(
            f"extracting a corpus needs Dask's distributed scheduler and pyarrow ({', '.join(missing)} "
            f"not installed): {INSTALL_HINT}"
        )


# --- which files -----------------------------------------------------------------------


class SourceError(ValueError):
    """A source that does not exist, or sources without any media file."""


@dataclass(frozen=True)
class MediaFile:
    path: str  # absolute path of the media file
    relative: str  # its output folder under OUT, a relative POSIX path


def _manifest_entries(manifest: Path) -> list[Path]:
    """The paths listed in a manifest, one a line; blank lines and lines starting with # are skipped."""
    try:
        lines = manifest.read_text().splitlines()
    except OSError as error:
        raise SourceError(f"@{manifest}: cannot read the manifest ({error.strerror or error})") from None
    entries = []
    for line in lines:
        line = line.strip()
        if line and not line.startswith("#"):
            entry = Path(line).expanduser()
            entries.append(entry if entry.is_absolute() else manifest.parent / entry)
    return entries


def _search_folder(folder: Path, glob: str | None, skip: Path | None) -> list[Path]:
    """Media files under `folder` by extension, narrowed by `glob`, in path order; hidden names and
    `skip` are left out."""
    found = []
    for dirpath, dirnames, filenames in os.walk(folder):
        here = Path(dirpath)
        dirnames[:] = [d for d in dirnames if not d.startswith(".") and here / d != skip]
        for name in filenames:
            path = here / name
            if name.startswith(".") or path.suffix.lower() not in MEDIA_EXTENSIONS:
                continue
            if glob is None or PurePosixPath(path.relative_to(folder).as_posix()).match(glob):
                found.append(path)
    return sorted(found, key=lambda path: path.parts)


def find_media(sources: Iterable[str | os.PathLike], glob: str | None = None, out: str | os.PathLike | None = None) -> list[MediaFile]:
    """The media files that `sources` name, each with its output folder relative to OUT.

    A source is a media file (taken whatever its name), a folder (searched recursively
    for media files by extension, narrowed by the pattern `glob`, e.g. ``*.mp4`` or
    ``interviews/*.mkv``) or ``@manifest.txt`` listing files and folders one a line
    (relative lines are relative to the manifest's folder). A file's output folder is its
    path relative to the deepest folder holding all sources, so distinct files never
    share one. Raises SourceError for a source that does not exist or when nothing is found.
    """
    skip = Path(os.path.abspath(out)) if out is not None else None
    targets: list[Path] = []
    for source in sources:
        text = os.fspath(source)
        if text.startswith("@"):
            targets.extend(_manifest_entries(Path(text[1:]).expanduser()))
        else:
            targets.append(Path(text).expanduser())
    missing = [str(target) for target in targets if not target.exists()]
    if missing:
        shown = ", ".join(missing[:3]) + (f" and {len(missing) - 3} more" if len(missing) > 3 else "")
        raise SourceError(f"no such file or folder: {shown}")

    files: list[Path] = []
    roots: list[str] = []
    for target in targets:
        target = Path(os.path.abspath(target))
        if target.is_dir():
            files.extend(_search_folder(target, glob, skip))
            roots.append(str(target))
        else:
            files.append(target)
            roots.append(str(target.parent))
    if not files:
        raise SourceError("no media files found" + (f" matching {glob!r}" if glob else ""))
    base = os.path.commonpath(roots)
    seen: set[str] = set()
    media = []
    for path in files:
        real = os.path.realpath(path)
        if real not in seen:
            seen.add(real)
            media.append(MediaFile(str(path), Path(os.path.relpath(path, base)).as_posix()))
    return media


# --- one file, on a worker -------------------------------------------------------------


@dataclass(frozen=True)
class Job:
    """What a worker needs to extract one file: small, so it travels cheaply."""

    file: MediaFile
    out: str
    options: MediaOptions
    frames: FrameSelection
    decoder_threads: dict[str, int]  # worker host -> decoder threads per task, unless the options set them


def recorded_options(options: MediaOptions, frames: FrameSelection) -> dict:
    """The options as summary.json keeps them; outputs made with other options are not reused.
    The decoder thread count is left out: the arrays are the same whatever it is."""
    recorded = {**asdict(options), **asdict(frames)}
    del recorded["decoder_threads"]
    return json.loads(json.dumps(recorded))


def _leftovers(final: Path) -> tuple[Path, Path]:
    """The hidden folders beside `final` while it is written: the new outputs, and the old ones they replace."""
    return final.parent / f".{final.name}.partial", final.parent / f".{final.name}.replaced"


def _discard_leftovers(final: Path) -> None:
    for folder in _leftovers(final):
        shutil.rmtree(folder, ignore_errors=True)


def _move_into_place(partial: Path, final: Path) -> None:
    """Renames the complete folder `partial` to `final`, replacing an earlier `final`."""
    replaced = _leftovers(final)[1]
    if final.exists():
        final.rename(replaced)
    partial.rename(final)
    shutil.rmtree(replaced, ignore_errors=True)


def _host(address: str) -> str:
    """The host of a Dask address such as tcp://10.0.0.7:39211."""
    return address.rpartition("://")[2].rpartition(":")[0]


def _decoder_threads_here(by_host: dict[str, int]) -> int:
    try:
        from distributed import get_worker

        return by_host.get(_host(get_worker().address), 1)
    except (ImportError, ValueError):  # not running on a Dask worker
        return 1


def _source_facts(path: Path) -> dict:
    stat = path.stat()
    return {"size_bytes": stat.st_size, "modified_ns": stat.st_mtime_ns}


def extract_file(job: Job) -> dict:
    """Extracts one file into its output folder and returns its summary row.

    A file that cannot be read, or whose audio or video fails, gives a row with status
    "failed" and the error; its summary.json (and the arrays of a stream that worked)
    are written all the same."""
    started = time.perf_counter()
    path, final = Path(job.file.path), Path(job.out) / job.file.relative
    partial = _leftovers(final)[0]
    _discard_leftovers(final)  # from an attempt on a worker that died
    options = job.options
    if options.decoder_threads is None:
        options = replace(options, decoder_threads=_decoder_threads_here(job.decoder_threads))
    facts: dict = dict.fromkeys(("size_bytes", "modified_ns"))
    summary: dict = {"file": str(path), "audio": None, "video": None}
    arrays: dict = {}
    try:
        partial.mkdir(parents=True)
        try:
            facts = _source_facts(path)
            summary, arrays = read_media(path, options, job.frames, frames_file=partial / "frames.npy")
            errors = [f"{kind}: {summary[kind]['error']}" for kind in failed_streams(summary)]
        except UserError as error:
            errors = [str(error).removeprefix(f"{path}: ")]
        except Exception as error:  # noqa: BLE001 - one bad file must not stop the corpus
            errors = [f"{type(error).__name__}: {error}"]
        summary.update(
            facts,
            status="failed" if errors else "ok",
            error="; ".join(errors) or None,
            options=recorded_options(job.options, job.frames),
        )
        write_arrays(partial, arrays)
        summary["seconds"] = time.perf_counter() - started
        write_summary(partial, summary)
        _move_into_place(partial, final)
    except OSError as error:  # the outputs could not be written
        _discard_leftovers(final)
        summary.update(
            status="failed", error=f"writing {final}: {type(error).__name__}: {error}", seconds=time.perf_counter() - started
        )
    return summary_row(summary, job.file.relative)


# --- the corpus, on the client ---------------------------------------------------------

ROW_TYPES = {
    "path": "string",
    "output": "string",
    "size": "int64",
    "status": "string",
    "error": "string",
    "duration_s": "float64",
    "sampling_rate": "int64",
    "channels": "int64",
    "frames": "int64",
    "width": "int64",
    "height": "int64",
    "fps": "float64",
    "rotation": "int64",
    "seconds": "float64",
}


def summary_row(summary: dict, relative: str) -> dict:
    """A file's row of summary.parquet, from its summary.json; a stream that failed or is absent gives nulls."""
    audio, video = (summary.get(kind) or {} for kind in ("audio", "video"))
    audio, video = ({} if "error" in facts else facts for facts in (audio, video))
    width, height = video.get("size") or (None, None)
    row = {
        "path": summary["file"],
        "output": relative,
        "size": summary.get("size_bytes"),
        "status": summary["status"],
        "error": summary.get("error"),
        "duration_s": video.get("duration_s", audio.get("duration_s")),
        "sampling_rate": audio.get("sampling_rate"),
        "channels": len(audio["levels"]) if "levels" in audio else None,
        "frames": video.get("frames"),
        "width": width,
        "height": height,
        "fps": video.get("framerate"),
        "rotation": video.get("recorded_rotation"),
        "seconds": summary.get("seconds"),
    }
    assert row.keys() == ROW_TYPES.keys()
    return row


def completed_row(out: Path, file: MediaFile, recorded: dict) -> dict | None:
    """The row of a file whose outputs are complete, current and made with these options; else None."""
    try:
        summary = json.loads((out / file.relative / "summary.json").read_text())
        current = _source_facts(Path(file.path))
    except (OSError, ValueError):
        return None
    if summary.get("status") != "ok" or summary.get("options") != recorded:
        return None
    if any(summary.get(key) != value for key, value in current.items()):
        return None  # the file changed since
    return {**summary_row(summary, file.relative), "path": file.path}


def lost_row(file: MediaFile, error: BaseException) -> dict:
    """The row of a file whose task itself failed (its workers kept dying, for one)."""
    row = dict.fromkeys(ROW_TYPES)
    row.update(path=file.path, output=file.relative, status="failed", error=f"{type(error).__name__}: {error}")
    return row


def _storable(value):
    """Text as UTF-8 can hold it: the bytes of a file name that is not UTF-8 (which Python keeps
    as surrogates) are written as backslash escapes."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return value


def write_summary_table(path: Path, rows: Sequence[dict]) -> None:
    """summary.parquet, one row per file, written atomically."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    schema = pa.schema([(name, pa.type_for_alias(kind)) for name, kind in ROW_TYPES.items()])
    table = pa.Table.from_pylist([{key: _storable(value) for key, value in row.items()} for row in rows], schema=schema)
    partial = path.with_name(f".{path.name}.partial")
    pq.write_table(table, partial)
    os.replace(partial, path)


def usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def decoder_threads_by_host(client) -> dict[str, int]:
    """Decoder threads per task on each worker host: its cores shared evenly among the task threads of
    all its workers, at least one."""
    cpus = client.run(usable_cpus, on_error="ignore")
    task_threads: dict[str, int] = {}
    host_cpus: dict[str, int] = {}
    for address, worker in client.scheduler_info()["workers"].items():
        host = _host(address)
        task_threads[host] = task_threads.get(host, 0) + worker["nthreads"]
        host_cpus[host] = max(host_cpus.get(host, 1), cpus.get(address, 1))
    return {host: max(1, host_cpus[host] // task_threads[host]) for host in task_threads}


# Dask's nannies start workers with MALLOC_TRIM_THRESHOLD_=65536, under which glibc maps
# and faults in every large allocation afresh: each decoded frame's buffers then cost page
# faults, and a file takes about 1.4 times the CPU time. Our workers keep buffers of up to
# 32 MiB (a 4K rgb24 frame) on the heap for reuse and give memory back beyond 64 MiB.
# A value already in this process's environment takes precedence, as Dask defines.
WORKER_ENVIRONMENT = {
    "distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 32 << 20,
    "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 64 << 20,
}


def local_cluster(workers: int | None = None):
    """A LocalCluster of this machine for extracting files: `workers` processes (default: one per
    core) of one thread each, on the loopback address."""
    import dask
    from distributed import LocalCluster

    with dask.config.set(WORKER_ENVIRONMENT):
        return LocalCluster(
            n_workers=workers or usable_cpus(), threads_per_worker=1, processes=True, host="127.0.0.1",
            # no dashboard; the scheduler's own HTTP endpoint on a free port, not on 8787
            dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        )


@contextmanager
def _active_client(client, workers: int | None):
    """The caller's client as it is, or one on a local cluster that is closed afterwards."""
    if client is not None:
        yield client
        return
    from distributed import Client

    with local_cluster(workers) as cluster, Client(cluster) as own:
        yield own


ProgressCallback = Callable[[int, int, int], None]


def extract(
    sources: Iterable[str | os.PathLike],
    out: str | os.PathLike,
    *,
    client=None,
    workers: int | None = None,
    force: bool = False,
    glob: str | None = None,
    every: int = 1,
    fps: float | None = None,
    progress: ProgressCallback | None = None,
    **options,
) -> list[dict]:
    """Extracts every media file of `sources` under `out`; returns one summary row per file, in source order.

    `sources` and `glob` as for `find_media`. `options` are those of `velmora-types inspect`
    (`roi`, `rate`, `layout`, `sample_format`, `group_size`, `audio_stream`, `pixel_format`,
    `size`, `rotation`, `video_stream`, `decoder_threads`); `every` keeps every N-th frame
    in frames.npy, `fps` instead keeps frames sampled at that rate by timestamp.
    With `client` None a LocalCluster of `workers` processes (default: one per core) with
    one thread each runs the work and is closed afterwards; a `distributed.Client` given is
    used as it is. Files whose outputs are complete are skipped unless `force`.
    `progress(done, total, failed)` is called as files finish (total: the files extracted
    in this run). Also writes `out/summary.parquet`.
    """
    require_dependencies()
    from distributed import as_completed

    if client is not None and workers is not None:
        raise ValueError("`workers` sets the size of the local cluster; a client's cluster has its own workers")
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    media_options = MediaOptions(**options)
    frames = FrameSelection(every=every, fps=fps)
    out_dir = Path(os.path.abspath(out))
    files = find_media(sources, glob, out_dir)
    recorded = recorded_options(media_options, frames)
    rows: list[dict | None] = [None if force else completed_row(out_dir, file, recorded) for file in files]
    todo = [index for index, row in enumerate(rows) if row is None]
    failed = 0
    if progress:
        progress(0, len(todo), failed)
    out_dir.mkdir(parents=True, exist_ok=True)
    if todo:
        try:
            with _active_client(client, workers) as active:
                threads = decoder_threads_by_host(active) if media_options.decoder_threads is None else {}
                futures = {
                    active.submit(extract_file, Job(files[index], str(out_dir), media_options, frames, threads), pure=False): index
                    for index in todo
                }
                for done, future in enumerate(as_completed(futures), 1):
                    index = futures.pop(future)
                    try:
                        row = future.result()
                    except Exception as error:  # noqa: BLE001 - the task itself was lost
                        _discard_leftovers(out_dir / files[index].relative)
                        # its worker may have died just after putting complete outputs in place
                        row = completed_row(out_dir, files[index], recorded) or lost_row(files[index], error)
                    future.release()
                    rows[index] = row
                    failed += row["status"] != "ok"
                    if progress:
                        progress(done, len(todo), failed)
        except BaseException:  # interrupted: the local cluster is closed by now, its writes cut short
            for index in todo:
                if rows[index] is None:
                    _discard_leftovers(out_dir / files[index].relative)
            raise
    summary_rows = [row for row in rows if row is not None]  # every file has its row by now
    write_summary_table(out_dir / SUMMARY_PARQUET, summary_rows)
    return summary_rows
