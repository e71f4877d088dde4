"""cellpost.dask.run_many on a LocalCluster of worker processes, every
result compared with the tool's JSON line for the same file."""

import json
import os
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import cellpost
from cellpost.dask import run_many
from conftest import TOOL, assert_mirrors, generate, place, tool

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")

# Every call on the cluster must be done by then; the cluster is closed
# whatever happens.
CALL_TIMEOUT = 120


def bounded(function, *args, **kwargs):
    with ThreadPoolExecutor(1) as pool:
        return pool.submit(function, *args, **kwargs).result(timeout=CALL_TIMEOUT)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=3, processes=True, threads_per_worker=1, dashboard_address=":0", silence_logs=40
    )
    client = distributed.Client(cluster, timeout=60)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


def experiment(folder, sources):
    """Files of every kind in two folders (one with the same names as the
    tool's folder), among them two names for one file."""
    names = []
    for seed in (1, 2, 3):
        names.append(generate(folder / f"cell{seed}.csv", "--seed", seed, "--lines", 2000, "--extra-segments", seed))
    names.append(generate(folder / "faults.csv", "--seed", 9, "--lines", 3000, "--faults"))
    names.append(place(sources["empty"], folder))
    names.append(folder / "missing.csv")
    names.append(folder / "sub" / ".." / "cell1.csv")
    return [str(p) for p in names]


@pytest.mark.parametrize("op,options", [("run", {}), ("audit", {"lite": True}), ("mend", {})])
def test_run_many_on_worker_processes_matches_the_tool(tmp_path, sources, client, op, options):
    (tmp_path / "tool" / "sub").mkdir(parents=True)
    (tmp_path / "dask" / "sub").mkdir(parents=True)
    for_tool = experiment(tmp_path / "tool", sources)
    for_dask = experiment(tmp_path / "dask", sources)

    arguments = ["--lite"] if options.get("lite") else []
    expected = []
    for f in for_tool:
        found, _ = tool(op, *arguments, f)
        expected.extend(found)
    results = bounded(run_many, for_dask, client=client, op=op, **options)

    assert len(results) == len(expected) == len(for_dask)
    for path, result, reference in zip(for_dask, results, expected):
        assert isinstance(result, cellpost.Result)
        assert result.file == path
        mirrored = {
            k: v.replace(str(tmp_path / "tool"), str(tmp_path / "dask")) if isinstance(v, str) else v
            for k, v in reference.items()
        }
        assert_mirrors(result, mirrored)
    statuses = [r.status for r in results]
    if op == "mend":
        assert statuses == ["ok"] * 4 + ["failed"] * 2 + ["ok"]
    else:
        assert statuses == ["ok"] * 3 + ["findings", "failed", "failed", "ok"]
    # The workers' outputs are the tool's outputs.
    if op == "run":
        for seed in (1, 2, 3):
            tool_dir = tmp_path / "tool" / "Data_exported" / f"cell{seed}_data_exported"
            dask_dir = tmp_path / "dask" / "Data_exported" / f"cell{seed}_data_exported"
            assert sorted(os.listdir(dask_dir)) == sorted(os.listdir(tool_dir))
            for name in os.listdir(tool_dir):
                assert (dask_dir / name).read_bytes() == (tool_dir / name).read_bytes()


def generated_batch(folder):
    """Clean and faulty generated files (several seeds each) and a missing
    one, by absolute path, with a copy of each file as it was made."""
    names = [generate(folder / f"clean{seed}.csv", "--seed", seed, "--lines", 1500, "--extra-segments", seed)
             for seed in (1, 2)]
    names += [generate(folder / f"faulty{seed}.csv", "--seed", seed, "--lines", 2500, "--faults") for seed in (4, 5, 6, 7)]
    names.append(folder / "missing.csv")
    return [str(p) for p in names], {p: p.read_bytes() for p in names if p.exists()}


def as_made(folder, pristine):
    """Puts the folder back as generated_batch() left it."""
    for entry in folder.iterdir():
        if entry.is_dir():
            shutil.rmtree(entry)
        elif entry not in pristine:
            entry.unlink()
    for path, data in pristine.items():
        path.write_bytes(data)


@pytest.mark.parametrize("op", ["audit", "split", "mend", "run"])
def test_every_result_on_generated_faulty_files_is_the_tools_json_line(tmp_path, client, op):
    # The tool and the cluster each process the same files from the same
    # state, so that every line is the same text, byte for byte.
    paths, pristine = generated_batch(tmp_path)
    lines = []
    for path in paths:
        done = subprocess.run([TOOL, op, "--json", "--quiet", path], capture_output=True, check=False)
        assert done.returncode in (0, 1, 2), done.stderr
        lines.append(done.stdout.decode())
    tool_outputs = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    as_made(tmp_path, pristine)

    results = bounded(run_many, paths, client=client, op=op)

    assert [r.to_json() + "\n" for r in results] == lines
    assert [json.dumps(r.to_dict(), ensure_ascii=False) + "\n" for r in results] == lines
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == tool_outputs
    statuses = {r.status for r in results}
    assert "failed" in statuses and ("findings" in statuses or op in ("split", "mend"))


def test_run_many_starts_and_closes_its_own_cluster(tmp_path, sources, monkeypatch):
    # One worker for each CPU the process may use, not for each the machine has.
    started = []

    class Recorded(distributed.LocalCluster):
        def __init__(self, *args, **kwargs):
            started.append(kwargs["n_workers"])
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(distributed, "LocalCluster", Recorded)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0}, raising=False)
    files = [str(place(sources["clean"], tmp_path / d)) for d in ("a", "b")]
    results = bounded(run_many, files, op="split", position=3)
    assert [(r.status, r.sequence_position) for r in results] == [("ok", 3), ("ok", 3)]
    assert all(len(cellpost.segment_files(f)) == 27 for f in files)
    assert started == [1]


@pytest.mark.parametrize(
    "call,error,match",
    [
        (lambda: run_many(["a.csv"], op="check"), ValueError, "op must be"),
        (lambda: run_many([3]), TypeError, "path must be"),
        (lambda: run_many(["a.csv"], log=print), TypeError, "takes no log"),
        # The messages of the functions themselves, before any cluster starts.
        (lambda: run_many(["a.csv"], op="run", position=3), TypeError,
         r"^run\(\) got an unexpected keyword argument 'position'$"),
        (lambda: run_many(["a.csv"], op="mend", lite=True), TypeError, "unexpected keyword argument 'lite'"),
        (lambda: run_many(["a.csv"], op="split", position=0), ValueError, "position 0 is out of range"),
        (lambda: run_many(["a.csv"], op="audit", lite="yes"), TypeError, "lite must be True or False"),
        (lambda: run_many(["a.csv"], op="mend", dry_run=1), TypeError, "dry_run must be True or False"),
        (lambda: run_many(["a.csv"], timeout=0), ValueError, "timeout must be"),
    ],
)
def test_run_many_refuses_bad_arguments_before_any_work(call, error, match, monkeypatch):
    def no_cluster(*args, **kwargs):
        raise AssertionError("a cluster was started")

    monkeypatch.setattr(distributed, "LocalCluster", no_cluster)
    with pytest.raises(error, match=match):
        call()


def test_run_many_of_nothing_starts_nothing():
    assert run_many([]) == []


# Loaded by the workers of the troubled clusters: the operations misbehave
# for chosen file names. The first attempt at a mend of "lost_*" dies with
# its worker after the file was mended, before the result could return;
# the check of "slow_N.csv" takes N seconds more.
TROUBLE = """
import os, signal, time
import cellpost

MARKS = {marks!r}
# A worker may load this more than once: the operations are wrapped once.
if not hasattr(cellpost, "untroubled"):
    cellpost.untroubled = (cellpost.mend, cellpost.audit)
mend, audit = cellpost.untroubled

def name(path):
    return os.path.basename(os.fsdecode(path))

def lost_after_mending(path, **options):
    result = mend(path, **options)
    mark = os.path.join(MARKS, name(path))
    if name(path).startswith("lost_") and not os.path.exists(mark):
        open(mark, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    return result

def slow(path, **options):
    if name(path).startswith("slow_"):
        time.sleep(float(name(path)[5:-4]))
    return audit(path, **options)

cellpost.mend, cellpost.audit = lost_after_mending, slow
"""


@pytest.fixture(scope="module", params=[3, 0], ids=["retrying", "no-retry"])
def troubled(request, tmp_path_factory):
    """A cluster whose workers load TROUBLE; the scheduler runs a task whose
    worker died again up to `param` times."""
    folder = tmp_path_factory.mktemp("trouble")
    (folder / "marks").mkdir()
    plugin = folder / "trouble.py"
    plugin.write_text(TROUBLE.format(marks=str(folder / "marks")))
    with dask.config.set({"distributed.scheduler.allowed-failures": request.param}):
        cluster = distributed.LocalCluster(
            n_workers=3, processes=True, threads_per_worker=1, dashboard_address=":0",
            silence_logs=50, preload=[str(plugin)],
        )
    client = distributed.Client(cluster, timeout=60)
    try:
        yield client, request.param
    finally:
        client.close()
        cluster.close()


def faulty_files(folder, names):
    folder.mkdir(parents=True, exist_ok=True)
    return [str(generate(folder / name, "--seed", seed, "--lines", 3000, "--faults")) for seed, name in enumerate(names, 1)]


def mirrored(reference, tool_dir, dask_dir):
    return {k: v.replace(str(tool_dir), str(dask_dir)) if isinstance(v, str) else v for k, v in reference.items()}


def test_a_lost_worker_costs_at_most_its_own_files_and_a_retried_mend_says_what_it_knows(tmp_path, troubled):
    client, retries = troubled
    names = ["a.csv", "lost_b.csv", "c.csv", "d.csv", "lost_e.csv", "f.csv"]
    for_tool = faulty_files(tmp_path / "tool", names)
    for_dask = faulty_files(tmp_path / "dask", names)
    originals = [open(f, "rb").read() for f in for_dask]
    expected = [tool("mend", f)[0][0] for f in for_tool]
    delivered = []
    results = bounded(run_many, for_dask, client=client, op="mend", on_result=delivered.append)

    assert sorted(delivered, key=lambda r: r.file) == sorted(results, key=lambda r: r.file)
    for name, path, original, result, reference in zip(names, for_dask, originals, results, expected):
        mended = open(tmp_path / "tool" / name, "rb").read()
        now = open(path, "rb").read()
        if name.startswith("lost_"):
            assert result.status == ("ok" if retries else "failed")
        if result.status == "failed":
            # Without retries, the lost worker's tasks fail: the one that
            # killed it, and any waiting on it (which never ran).
            assert not retries and (result.result, result.file) == (-1, path)
            assert result.error.startswith("task failed: its workers died while running it (KilledWorker: ")
            assert now in (original, mended)
        elif name.startswith("lost_") or result.note is not None:
            # A later attempt found the file mended by the first. Besides
            # the lost_ ones, a task done on the lost worker whose result
            # had not reached the client yet is run again.
            assert (result.status, result.mended_lines) == ("ok", 0)
            assert result.note == cellpost.dask.CHANGED_BEFORE_MEND
            assert result.to_dict()["note"] == result.note
            assert now == mended
        else:
            assert result.to_dict() == mirrored(reference, tmp_path / "tool", tmp_path / "dask")
            assert now == mended


def test_results_come_as_they_complete_and_a_timeout_fails_only_the_late_files(tmp_path, troubled):
    client, _ = troubled
    client.wait_for_workers(3, timeout=60)
    folder = tmp_path / "files"
    names = ["slow_1.5.csv", "a.csv", "b.csv", "stuck_5.csv", "c.csv"]
    files = faulty_files(folder, names)
    os.rename(files[3], folder / "slow_5.csv")
    files[3] = str(folder / "slow_5.csv")
    delivered = []
    results = bounded(run_many, files, client=client, op="audit", lite=True, timeout=3, on_result=delivered.append)

    assert [r.file for r in results] == files
    # The first file came after others, the late one last.
    assert delivered.index(results[0]) > 0 and delivered[-1] == results[3]
    late = results[3]
    assert (late.status, late.result) == ("failed", -1)
    assert late.error == "task failed: not done within the timeout of 3 s (it may still run on its worker)"
    assert late.to_dict() == {"file": files[3], "command": "audit", "result": -1, "status": "failed", "error": late.error}
    for result in results[:3] + results[4:]:
        assert (result.status, result.result) == ("findings", 11)


def test_the_progress_bar_is_drawn(tmp_path, sources, client, capsys):
    files = [str(place(sources["clean"], tmp_path / d)) for d in ("a", "b", "c")]
    results = bounded(run_many, files, client=client, op="audit", progress=True)
    assert [r.status for r in results] == ["ok"] * 3
    assert "100% Completed" in capsys.readouterr().out


def started(command, cwd, env):
    return subprocess.Popen(
        [sys.executable, "-m", *command], cwd=cwd, env=env,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )


def stop(processes):
    for process in processes:
        if process.poll() is None:
            process.terminate()
    for process in processes:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def scheduler_address(scheduler_file, process):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if scheduler_file.exists():
            try:
                return json.loads(scheduler_file.read_text())["address"]
            except (ValueError, KeyError):
                pass
        assert process.poll() is None, "the scheduler ended"
        time.sleep(0.1)
    raise AssertionError("the scheduler wrote no address")


WORKER = ["distributed.cli.dask_worker", "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"]


def test_a_worker_that_cannot_import_cellpost_fails_its_files_only(tmp_path, sources):
    # One good worker of a LocalCluster, and one started where cellpost
    # cannot be imported.
    files = [str(place(sources["faulty"], tmp_path / "files", f"f{i}.csv")) for i in range(8)]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    (tmp_path / "elsewhere").mkdir()
    with distributed.LocalCluster(
        n_workers=1, processes=True, threads_per_worker=1, dashboard_address=":0", silence_logs=50
    ) as cluster, distributed.Client(cluster, timeout=60) as client:
        bad = started(WORKER + [cluster.scheduler_address], tmp_path / "elsewhere", env)
        try:
            client.wait_for_workers(2, timeout=60)
            results = bounded(run_many, files, client=client, op="audit")
        finally:
            stop([bad])
    causes = {r.error for r in results if r.status == "failed"}
    assert causes == {"task failed: ModuleNotFoundError: No module named 'cellpost'"}
    for result in results:
        assert result.status == "failed" or (result.status, result.result) == ("findings", 11)


def test_separate_scheduler_and_workers_in_other_folders_check_the_clients_files(tmp_path, sources, monkeypatch):
    # Each worker's folder holds a clean file of the name the client's
    # folder holds a faulty one under: a relative path taken in a worker's
    # folder would check the wrong file.
    here, there = tmp_path / "client", tmp_path / "workers"
    names = ["f000.csv", "f001.csv", os.path.join("sub", "..", "f002.csv")]
    for name in ("f000.csv", "f001.csv", "f002.csv"):
        place(sources["faulty"], here, name)
        place(sources["faulty"], tmp_path / "tool", name)
    (here / "sub").mkdir()
    (tmp_path / "tool" / "sub").mkdir()
    processes = []
    try:
        scheduler_file = tmp_path / "scheduler.json"
        processes.append(started(
            ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", str(scheduler_file)], tmp_path, os.environ))
        address = scheduler_address(scheduler_file, processes[0])
        for number in range(2):
            folder = there / str(number)
            for name in ("f000.csv", "f001.csv", "f002.csv"):
                place(sources["clean"], folder, name)
            (folder / "sub").mkdir()
            processes.append(started(WORKER + [address], folder, os.environ))
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
        monkeypatch.chdir(here)
        results = bounded(run_many, names, client=address, op="audit")
        # A relative output folder is the client's too.
        elsewhere = bounded(run_many, names, client=address, op="audit", output_dir="out", threads=2)
    finally:
        stop(processes)
    expected = [tool("audit", name, cwd=tmp_path / "tool")[0][0] for name in names]
    assert [r.to_dict() for r in results] == expected
    assert all(r.result == 11 for r in results)
    expected = [tool("audit", "--output-dir", "out", name, cwd=tmp_path / "tool")[0][0] for name in names]
    assert [r.to_dict() for r in elsewhere] == expected
    assert sorted(os.listdir(here / "out" / "Log_files")) == ["f000_errors.log", "f001_errors.log", "f002_errors.log"]
    assert not any((there / str(n) / name).exists() for n in range(2) for name in ("Log_files", "out"))
