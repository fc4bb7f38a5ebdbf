"""`velmora-types extract` and `velmora_types.corpus` on a real Dask cluster of this machine (loopback only)."""

import io
import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import time
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
import pyarrow.parquet as pq
import pytest
from distributed import Client, LocalCluster, get_task_stream
from media_files import write_audio, write_movie, write_video

from velmora_types.cli import FrameSelection
from velmora_types.corpus import ROW_TYPES, SourceError, decoder_threads_by_host, extract, find_media, usable_cpus
from velmora_types.frame_stream import _VideoObjectProvider
from velmora_types.sound_signal import _AudioObjectProvider

EVERY = 3


@pytest.fixture(scope="module")
def client():
    """Two single-threaded worker processes on loopback, owned by this module."""
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """20 media files in nested folders, and what each should give: "ok" or the start of its error."""
    root = tmp_path_factory.mktemp("corpus")
    expected = {}

    def add(relative, writer, *args, status="ok", **kwargs):
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        writer(path, *args, **kwargs)
        expected[relative] = status

    for index in range(6):
        add(f"interviews/day{index % 2}/take{index}.mp4", write_movie, frames=6 + index)
    for index in range(4):
        add(f"street/cam{index}.mkv", write_video, frames=5 + 2 * index, shade=40 * index)
    add("street/night/long.mov", write_video, frames=20, size=(40, 64))
    for index, layout in enumerate(["mono", "stereo", "mono"]):
        add(f"sound/tone{index}.wav", write_audio, layout=layout, seconds=0.3 + 0.1 * index, tone=300 + 50 * index)
    add("sound/deep/speech.mkv", write_audio, codec="pcm_f32le", layout="stereo")
    add("sound/deep/music.m4a", write_audio, codec="aac", rate=48000, seconds=0.4)
    add("surround.mp4", write_movie, layout="5.1", frames=8)
    add("no_frames.mkv", write_movie, frames=6, video_frames=False, status="video: ValueError: The video stream (0) holds no frame.")

    damaged = root / "interviews/damaged.mp4"  # an MP4 whose index (at its end) was cut off
    write_movie(damaged, frames=10)
    damaged.write_bytes(damaged.read_bytes()[: damaged.stat().st_size // 2])
    expected["interviews/damaged.mp4"] = "not a media file FFmpeg can read"
    (root / "street/notes.mp4").write_text("not a video, despite its name\n")
    expected["street/notes.mp4"] = "not a media file FFmpeg can read"
    # not media by extension, or hidden: never picked up
    (root / "street/readme.txt").write_text("cameras 0 to 3\n")
    write_video(root / "street/.hidden.mp4")
    assert len(expected) == 20
    return root, expected


def npy_bytes(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def reference_arrays(path, every):
    """The arrays of one file from the providers in a plain loop, with inspect's downmix rule."""
    arrays = {}
    with av.open(str(path)) as probe:
        has_audio, has_video = bool(probe.streams.audio), bool(probe.streams.video)
        layout = probe.streams.audio[0].layout if has_audio else None
    if has_audio:
        downmix = "stereo" if layout.nb_channels > 2 else None
        audio = _AudioObjectProvider(0, None, None, downmix, None)._get_data(av.open(str(path)), None)
        arrays["audio"], arrays["audio_timestamps"] = audio.audio_array, audio.timestamps
    if has_video:
        video = _VideoObjectProvider(0, "rgb24", None, None, None)._get_data(av.open(str(path)), None)
        arrays["frames"] = np.stack([frame.array for index, frame in enumerate(video.frames) if index % every == 0])
    return arrays


def output_state(out, rows):
    """The files of the rows' output folders, with their bytes and modification times."""
    return {
        path.relative_to(out).as_posix(): (path.read_bytes(), path.stat().st_mtime_ns)
        for row in rows
        for path in sorted((out / row["output"]).iterdir())
    }


def assert_complete(out, rows, expected):
    """One row per file in source order, the expected statuses, complete outputs and no leftovers."""
    assert [row["output"] for row in rows] == sorted(expected)
    for row in rows:
        status = expected[row["output"]]
        if status == "ok":
            assert row["status"] == "ok" and row["error"] is None, row
        else:
            assert row["status"] == "failed" and row["error"].startswith(status), row
        summary = json.loads((out / row["output"] / "summary.json").read_text())
        assert summary["status"] == row["status"] and summary["error"] == row["error"]
    assert not [path for path in out.rglob(".*")], "a temporary folder was left behind"
    assert pq.read_table(out / "summary.parquet").to_pylist() == rows


def test_extract_gives_the_arrays_of_the_providers_in_one_process(client, corpus, tmp_path):
    root, expected = corpus
    out = tmp_path / "out"
    rows = extract([root], out, client=client, every=EVERY)
    assert_complete(out, rows, expected)
    assert pq.read_schema(out / "summary.parquet").names == list(ROW_TYPES)
    for row in rows:
        if row["status"] != "ok":
            continue
        written = {path.name for path in (out / row["output"]).iterdir()} - {"summary.json"}
        reference = reference_arrays(root / row["output"], EVERY)
        assert written == {f"{name}.npy" for name in reference}, row["output"]
        for name, array in reference.items():
            assert (out / row["output"] / f"{name}.npy").read_bytes() == npy_bytes(array), (row["output"], name)
        assert row["path"] == str(root / row["output"]) and row["size"] == (root / row["output"]).stat().st_size
        if "frames" in reference:
            assert (row["width"], row["height"], row["fps"]) == (reference["frames"].shape[2], reference["frames"].shape[1], 25.0)
            assert row["frames"] > (len(reference["frames"]) - 1) * EVERY and row["rotation"] == 0
        if "audio" in reference:
            assert row["channels"] == reference["audio"].shape[0] and row["sampling_rate"] in (16000, 48000)
        assert row["duration_s"] > 0 and row["seconds"] > 0
    by_output = {row["output"]: row for row in rows}
    assert by_output["surround.mp4"]["channels"] == 2  # downmixed from 5.1, as inspect does
    assert by_output["sound/tone0.wav"]["frames"] is None and by_output["street/cam0.mkv"]["channels"] is None
    # the stream that worked is kept for a file whose other stream failed
    assert (out / "no_frames.mkv/audio.npy").exists() and not (out / "no_frames.mkv/frames.npy").exists()


@pytest.mark.parametrize("retries", [3, 0], ids=["task-retried", "task-lost"])
def test_a_worker_killed_during_the_run(client, corpus, tmp_path, monkeypatch, retries):
    """Dask runs a killed worker's tasks again elsewhere; a task it gives up on is a failed row,
    extracted by the next run."""
    root, expected = corpus
    out = tmp_path / "out"
    monkeypatch.setattr(client.cluster.scheduler, "allowed_failures", retries)
    killed = []

    def kill_a_busy_worker(done, total, failed):
        if done == 1 and not killed:
            deadline = time.monotonic() + 10
            while not (busy := [worker for worker, keys in client.processing().items() if keys]):
                assert time.monotonic() < deadline, "no worker took the next task"
                time.sleep(0.01)  # the next task is on its way to a worker
            killed.append(busy[0])
            client.run(os._exit, 1, workers=killed, on_error="ignore")

    try:
        rows = extract([root], out, client=client, every=EVERY, progress=kill_a_busy_worker)
    finally:
        client.wait_for_workers(2, timeout=60)
    assert killed and killed[0] not in client.scheduler_info()["workers"]
    lost = [row for row in rows if row["error"] and row["error"].startswith("KilledWorker: ")]
    assert not (lost and retries)  # (with none, the worker may have died just after finishing its task)
    for row in lost:
        assert row["status"] == "failed" and not (out / row["output"]).exists()
    if lost:
        rows = extract([root], out, client=client, every=EVERY)
    assert_complete(out, rows, expected)


def test_a_second_run_skips_complete_outputs_and_force_redoes_them(client, corpus, tmp_path):
    root, expected = corpus
    out = tmp_path / "out"

    def run(**options):
        with get_task_stream(client) as tasks:
            rows = extract(str(root), out, client=client, **{"every": EVERY, **options})  # one source, not a list
        return rows, len(tasks.data)

    first, _ = run()
    done = [row for row in first if row["status"] == "ok"]
    before = output_state(out, done)
    again, tasks = run()
    assert tasks == len(first) - len(done)  # only the files that failed are tried again
    assert output_state(out, done) == before
    for old, new in zip(first, again):
        assert new == (old if old["status"] == "ok" else {**old, "seconds": new["seconds"]})
    assert pq.read_table(out / "summary.parquet").to_pylist() == again

    # a file changed since, or other options, make outputs out of date
    os.utime(root / "street/cam1.mkv")
    _, tasks = run()
    assert tasks == len(first) - len(done) + 1
    _, tasks = run(force=True)
    assert tasks == len(first)
    after = output_state(out, done)
    assert after.keys() == before.keys()
    for name, (content, modified) in after.items():
        assert modified != before[name][1] and (content == before[name][0] or name.endswith("summary.json"))
    rows, tasks = run(fps=10.0, every=1)
    assert tasks == len(first)
    assert_complete(out, rows, expected)
    assert np.load(out / "street/night/long.mov/frames.npy").shape[0] == 8  # 20 frames at 25 fps, one per 0.1 s


def test_a_file_whose_outputs_cannot_be_written_fails_alone(client, corpus, tmp_path):
    root, _ = corpus
    (tmp_path / "street").write_text("a file where the folder street/ would go\n")
    blocked, fine = extract([root / "street/cam0.mkv", root / "surround.mp4"], tmp_path, client=client)
    assert blocked["status"] == "failed" and blocked["error"].startswith(f"writing {tmp_path / 'street/cam0.mkv'}: ")
    assert fine["status"] == "ok" and (tmp_path / "surround.mp4/frames.npy").exists()


def test_a_file_name_that_is_not_utf8(client, corpus, tmp_path):
    root, _ = corpus
    name = os.fsdecode(b"caf\xe9.mkv")  # Latin-1, as older archives hold them
    shutil.copy(root / "street/cam0.mkv", tmp_path / name)
    (row,) = extract([tmp_path / name], tmp_path / "out", client=client)
    assert row["status"] == "ok" and row["output"] == name and (tmp_path / "out" / name / "frames.npy").exists()
    (stored,) = pq.read_table(tmp_path / "out/summary.parquet").to_pylist()
    assert stored["output"] == "caf\\xe9.mkv" and stored["path"] == str(tmp_path / "caf\\xe9.mkv")


def test_decoder_threads_share_the_cores_of_a_host_among_its_task_threads(client):
    assert decoder_threads_by_host(client) == {"127.0.0.1": max(1, usable_cpus() // 2)}


@pytest.mark.parametrize(
    "pts, time_base, frame_rate, fps, kept",
    [
        (range(91), Fraction(1, 30), 30.0, 1.0, [0, 30, 60, 90]),
        (range(8), Fraction(1, 25), 25.0, 10.0, [0, 2, 5, 7]),  # nearest to 0, 0.1 (a tie: the earlier), 0.2, 0.3 s
        (range(100, 108), Fraction(1, 25), 25.0, 10.0, [0, 2, 5, 7]),  # counted from the first frame
        (range(5), Fraction(1, 25), 25.0, 100.0, [0, 1, 2, 3, 4]),  # above the frame rate: every frame, once
        ([0, 1000, 1500, 4000, 4100, 6000], Fraction(1, 1000), 1.0, 0.5, [0, 2, 3, 5]),  # uneven: 0, 1.5, 4, 6 s
        (range(0, 30 * 1001, 1001), Fraction(1, 30000), 30000 / 1001, 29.97, list(range(30))),  # a rounded rate
        (range(4), Fraction(1, 25), float("nan"), 25.0, [0, 1, 2, 3]),  # frame rate unknown
    ],
)
def test_frames_sampled_by_timestamp(pts, time_base, frame_rate, fps, kept):
    keep = FrameSelection(fps=fps).picker(time_base, frame_rate)
    assert [index for index, stamp in enumerate(pts) if keep(index, stamp)] == kept


def test_sources_files_folders_and_manifests(tmp_path):
    for relative in ["a/x.mp4", "a/sub/y.MKV", "a/sub/.z.mp4", "a/.cache/w.mp4", "a/notes.txt", "b/x.mp4", "b/y.wav", "c.mov"]:
        (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / relative).write_bytes(b"")
    (tmp_path / "a/out/old.mp4").parent.mkdir()
    (tmp_path / "a/out/old.mp4").write_bytes(b"")
    (tmp_path / "list.txt").write_text("# cameras\nb/x.mp4\n\n" + str(tmp_path / "c.mov") + "\nb\n")

    def relative(*sources, **options):
        return [media.relative for media in find_media(sources, **options)]

    assert relative(tmp_path / "a", out=tmp_path / "a/out") == ["sub/y.MKV", "x.mp4"]
    assert relative(tmp_path / "a", glob="sub/*", out=tmp_path / "a/out") == ["sub/y.MKV"]
    assert relative(tmp_path / "a/sub/y.MKV") == ["y.MKV"]
    # several sources: paths relative to the folder holding them all, each file once
    assert relative(tmp_path / "a/x.mp4", tmp_path / "b", tmp_path / "b/x.mp4", glob="*.mp4") == ["a/x.mp4", "b/x.mp4"]
    assert relative(f"@{tmp_path / 'list.txt'}") == ["b/x.mp4", "c.mov", "b/y.wav"]
    assert find_media([tmp_path / "c.mov"])[0].path == str(tmp_path / "c.mov")
    with pytest.raises(SourceError, match="no such file or folder: .*missing.mp4"):
        find_media([tmp_path / "a", tmp_path / "missing.mp4"])
    with pytest.raises(SourceError, match="no media files found matching '\\*.avi'"):
        find_media([tmp_path / "a"], glob="*.avi")


def run_cli(*args, prelude="pass"):
    code = f"import sys\n{prelude}\nfrom velmora_types.cli import main\nsys.exit(main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, timeout=300)


def test_command_on_the_callers_scheduler(client, corpus, tmp_path):
    root, expected = corpus
    address = client.scheduler.address
    result = run_cli("extract", root, "--out", tmp_path / "all", "--every", EVERY, "--scheduler", address)
    assert result.returncode == 1, result.stderr
    failed = [line for line in result.stderr.splitlines() if line.startswith("failed: ")]
    expected_failures = sorted((name, status) for name, status in expected.items() if status != "ok")
    assert len(failed) == len(expected_failures), result.stderr
    for line, (name, status) in zip(failed, expected_failures):
        assert line.startswith(f"failed: {root / name}: {status}")
    assert result.stdout.strip() == (
        f"20 files: 17 extracted, 0 already done, 3 failed; summary in {tmp_path / 'all' / 'summary.parquet'}"
    )

    manifest = tmp_path / "list.txt"
    manifest.write_text(f"{root / 'street'}\n{root / 'sound/tone1.wav'}\n")
    out = tmp_path / "some"
    result = run_cli("extract", f"@{manifest}", "--glob", "cam*", "--out", out, "--size", "24x16", "--scheduler", address)
    assert result.returncode == 0, result.stderr
    assert sorted(row["output"] for row in pq.read_table(out / "summary.parquet").to_pylist()) == [
        "sound/tone1.wav", *(f"street/cam{index}.mkv" for index in range(4))
    ]
    assert np.load(out / "street/cam2.mkv/frames.npy").shape == (9, 16, 24, 3)
    again = run_cli("extract", f"@{manifest}", "--glob", "cam*", "--out", out, "--size", "24x16", "--scheduler", address)
    assert again.returncode == 0 and again.stdout.startswith("5 files: 0 extracted, 5 already done, 0 failed;")


def test_command_progress_bar_on_a_terminal(client, corpus, tmp_path):
    root, _ = corpus
    controller, terminal = pty.openpty()
    code = "import sys\nfrom velmora_types.cli import main\nsys.exit(main(sys.argv[1:]))"
    sources = [root / "street/cam0.mkv", root / "street/cam1.mkv", root / "street/notes.mp4"]
    with subprocess.Popen(
        [sys.executable, "-c", code, "extract", *sources, "--out", tmp_path, "--scheduler", client.scheduler.address],
        stdout=subprocess.DEVNULL, stderr=terminal,
    ) as process:
        os.close(terminal)
        shown = b""
        while chunk := _read_terminal(controller):
            shown += chunk
        assert process.wait(timeout=60) == 1
    os.close(controller)
    bar = [line for line in shown.decode().split("\r") if line.startswith("extracting files")][-1]
    assert bar.startswith("extracting files [##############################] 3/3, 1 failed, ") and " files/s" in bar


def test_command_interrupted(corpus, tmp_path):
    """Ctrl-C: a one-line note instead of a traceback, no temporary folder left, and the next run
    extracts the rest."""
    root, expected = corpus
    controller, terminal = pty.openpty()
    code = "import sys\nfrom velmora_types.cli import main\nsys.exit(main(sys.argv[1:]))"
    args = ["extract", root, "--out", tmp_path, "--workers", "1", "--every", "1"]
    with subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.DEVNULL, stderr=terminal) as process:
        os.close(terminal)
        shown = b""
        while b"extracting files [" not in shown:  # the first file is done
            shown += _read_terminal(controller)
        process.send_signal(signal.SIGINT)
        while chunk := _read_terminal(controller):
            shown += chunk
        assert process.wait(timeout=60) == 130
    os.close(controller)
    assert shown.decode().splitlines()[-1] == "velmora-types: interrupted; the same command goes on where this run stopped"
    assert not list(tmp_path.rglob(".*"))
    summaries = [json.loads(path.read_text()) for path in tmp_path.rglob("summary.json")]
    assert 0 < len(summaries) < len(expected)
    done = sum(summary["status"] == "ok" for summary in summaries)
    failing = sum(status != "ok" for status in expected.values())
    result = run_cli(*args)
    assert result.returncode == 1
    assert f"{len(expected) - done - failing} extracted, {done} already done, {failing} failed" in result.stdout


def _read_terminal(fd):
    try:
        return os.read(fd, 4096)
    except OSError:  # the other side was closed
        return b""


def test_command_on_a_local_cluster_of_its_own(corpus, tmp_path):
    root, _ = corpus
    result = run_cli("extract", root / "sound", root / "surround.mp4", "--out", tmp_path, "--workers", "1", "--fps", "10")
    assert result.returncode == 0 and result.stderr == "", result.stderr
    rows = pq.read_table(tmp_path / "summary.parquet").to_pylist()
    assert [row["output"] for row in rows] == [
        "sound/deep/music.m4a", "sound/deep/speech.mkv", "sound/tone0.wav", "sound/tone1.wav", "sound/tone2.wav", "surround.mp4"
    ]
    assert np.load(tmp_path / "surround.mp4/frames.npy").shape[0] == 4  # 8 frames at 25 fps, 10 per second


@pytest.mark.parametrize(
    "args, prelude, fragment",
    [
        (["{root}/missing.mp4", "{root}/surround.mp4"], "pass", "no such file or folder: {root}/missing.mp4"),
        (["{root}", "--glob", "*.avi"], "pass", "no media files found matching '*.avi'"),
        (["{root}", "--every", "2", "--fps", "1"], "pass", "argument --fps: not allowed with argument --every"),
        (["{root}", "--fps", "0"], "pass", "expected a positive number, got '0'"),
        (["{root}", "--workers", "2", "--scheduler", "tcp://127.0.0.1:8786"], "pass", "--workers sets up the local cluster"),
        (["{root}"], "sys.modules['distributed'] = None", "pip install 'velmora_types[corpus]'"),
    ],
)
def test_command_user_errors(corpus, tmp_path, args, prelude, fragment):
    root, _ = corpus
    result = run_cli("extract", *[arg.format(root=root) for arg in args], "--out", tmp_path / "out", prelude=prelude)
    assert result.returncode == 2
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("velmora-types: error: ") and fragment.format(root=root) in lines[0]
    assert not (tmp_path / "out").exists()
