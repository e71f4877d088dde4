"""The operations of the cellpost module against the command-line tool: the
same results, console lines and files; argument errors; the GIL released
while the library works."""

import ast
import json
import logging
import os
import re
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import cellpost
from conftest import STAMP, TOOL, assert_mirrors, generate, place, tool, unstamped

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"

# The time of the check in a report's footer.
REPORT_TIME = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [AP]M")


def written_files(folder):
    """Every file under `folder`, by relative path, with the report's time
    of check masked."""
    out = {}
    for path in sorted(Path(folder).rglob("*")):
        if path.is_file():
            data = path.read_bytes()
            if path.name.endswith("_errors.log"):
                data = REPORT_TIME.sub(b"<time>", data)
            out[path.relative_to(folder).as_posix()] = data
    return out


def call(command, name, options):
    lines = []
    function = getattr(cellpost, command)
    return function(name, log=lines.append, **options), unstamped(lines)


CASES = [
    # command, source kind, module options, tool arguments
    ("audit", "clean", {}, []),
    ("audit", "faulty", {"lite": True}, ["--lite"]),
    ("audit", "empty", {}, []),
    ("audit", "noext", {}, []),
    ("run", "clean", {}, []),
    ("run", "clean", {"lite": True}, ["--lite"]),
    ("run", "faulty", {}, []),
    ("run", "empty", {}, []),
    ("split", "clean", {"position": 3}, ["--position", "3"]),
    ("split", "clean", {"position": 5, "lite": True}, ["--position", "5", "--lite"]),
    ("split", "clean", {"position": 40}, ["--position", "40"]),
    ("split", "noext", {"position": 1}, ["--position", "1"]),
    ("split", "clean", {}, []),
    ("split", "faulty", {"position": "auto", "lite": True}, ["--position", "auto", "--lite"]),
    ("split", "empty", {}, []),
    ("mend", "faulty", {}, []),
    ("mend", "faulty", {"dry_run": True}, ["--dry-run"]),
    ("mend", "clean", {}, []),
    ("mend", "empty", {}, []),
    ("run", "clean", {"output_dir": "out"}, ["--output-dir", "out"]),
    ("run", "faulty", {"output_dir": "out", "threads": 3}, ["--output-dir", "out", "--threads", "3"]),
    ("audit", "clean", {"threads": 4}, ["--threads", "4"]),
    ("split", "clean", {"position": 3, "output_dir": "a/b", "threads": 2}, ["--position", "3", "--output-dir", "a/b", "--threads", "2"]),
]


@pytest.mark.parametrize("command,kind,options,arguments", CASES)
def test_same_result_lines_and_files_as_the_tool(tmp_path, monkeypatch, sources, command, kind, options, arguments):
    by_tool, by_module = tmp_path / "tool", tmp_path / "module"
    name = sources[kind].name
    place(sources[kind], by_tool)
    place(sources[kind], by_module)

    objects, tool_lines = tool(command, *arguments, name, cwd=by_tool)
    monkeypatch.chdir(by_module)
    result, lines = call(command, name, options)

    assert len(objects) == 1
    assert_mirrors(result, objects[0])
    # The same keys in the same order, null ones included.
    assert list(result.to_dict().items()) == list(objects[0].items())
    assert lines == tool_lines
    assert written_files(by_module) == written_files(by_tool)


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def json_sources(tmp_path_factory):
    """The bundled examples and generated faulty files."""
    folder = tmp_path_factory.mktemp("json_sources")
    made = [place(EXAMPLES / name, folder) for name in ("cell_example.csv", "cell_faulty.csv")]
    for seed in (11, 12, 13):
        made.append(generate(folder / f"faulty{seed}.csv", "--seed", seed, "--lines", 2500, "--faults"))
    return made


@pytest.mark.parametrize(
    "command,options,arguments",
    [
        ("audit", {}, []),
        ("run", {}, []),
        ("split", {}, []),
        ("split", {"position": 2}, ["--position", "2"]),
        ("mend", {"dry_run": True}, ["--dry-run"]),
        ("mend", {}, []),
    ],
)
def test_json_lines_are_the_tools(tmp_path, monkeypatch, json_sources, command, options, arguments):
    # The tool's --json line and the module's result come from the driver's
    # one description of the outcome: the same line byte for byte, and
    # to_dict() is its object, null keys included, in its order.
    for source in json_sources:
        by_tool, by_module = tmp_path / source.stem / "tool", tmp_path / source.stem / "module"
        place(source, by_tool)
        place(source, by_module)
        done = subprocess.run(
            [TOOL, command, "--json", "--quiet", *arguments, source.name],
            cwd=by_tool,
            capture_output=True,
            stdin=subprocess.DEVNULL,
            check=False,
        )
        line = done.stdout.decode()
        monkeypatch.chdir(by_module)
        result = getattr(cellpost, command)(source.name, **options)
        assert result.to_json() + "\n" == line, source.name
        assert list(result.to_dict().items()) == list(json.loads(line).items()), source.name


@pytest.mark.parametrize("position", [0, -1])
def test_a_position_below_one_is_out_of_range(tmp_path, sources, position):
    path = place(sources["clean"], tmp_path)
    with pytest.raises(ValueError, match=f"position {position} is out of range"):
        cellpost.split(path, position)


def test_version_is_the_tools():
    done = subprocess.run([TOOL, "--version"], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["cellpost", cellpost.__version__]


def test_result_fields(tmp_path, monkeypatch, sources):
    monkeypatch.chdir(tmp_path)
    place(sources["clean"], tmp_path)
    place(sources["faulty"], tmp_path)
    place(sources["empty"], tmp_path)
    os.mkdir("folder.csv")

    clean = cellpost.run("clean.csv")
    assert (clean.status, clean.result, clean.sequence_position, clean.segment_files) == ("ok", 0, 3, 27)
    assert clean.report == os.path.join("Log_files", "clean_errors.log")
    assert clean.segments_dir == os.path.join("Data_exported", "clean_data_exported")
    assert clean.segment_table == os.path.join("Data_exported", "clean_segments.csv")
    assert os.path.isfile(clean.segment_table)
    assert clean.to_dict()["segment_table"] == clean.segment_table
    assert clean.ok and clean.error is None

    faulty = cellpost.audit(Path("faulty.csv"))
    assert (faulty.status, faulty.result, faulty.file) == ("findings", 11, "faulty.csv")
    assert faulty.segments_dir is None and os.path.isfile(faulty.report)
    # A run with findings splits nothing and names no table.
    assert cellpost.run("faulty.csv").segment_table is None

    before = Path("faulty.csv").read_bytes()
    dry = cellpost.mend("faulty.csv", dry_run=True)
    assert dry.status == "ok" and dry.mended_lines > 0 and dry.dry_run
    assert len(dry.would_mend) == dry.mended_lines and all(isinstance(n, int) for n in dry.would_mend)
    assert Path("faulty.csv").read_bytes() == before and sorted(os.listdir()) == sorted(
        ["clean.csv", "faulty.csv", "empty.csv", "folder.csv", "Log_files", "Data_exported"]
    )
    assert cellpost.mend("faulty.csv").mended_lines == dry.mended_lines
    assert cellpost.audit("faulty.csv").result == 3
    assert cellpost.mend("faulty.csv").mended_lines == 0

    failures = {
        "run empty": cellpost.run(b"empty.csv"),
        "run missing": cellpost.run("missing.csv"),
        "audit missing": cellpost.audit("missing.csv"),
        "audit folder": cellpost.audit("folder.csv"),
        "split missing": cellpost.split("missing.csv", 1),
        "mend missing": cellpost.mend("missing.csv"),
    }
    assert {name: r.error for name, r in failures.items()} == {
        "run empty": "check failed: the file is empty or cannot be measured",
        "run missing": "check failed: cannot open: No such file or directory",
        "audit missing": "check failed: cannot open: No such file or directory",
        "audit folder": "check failed: cannot open: Is a directory",
        "split missing": "split failed: cannot open: No such file or directory",
        "mend missing": "repair failed: cannot open: No such file or directory",
    }
    for r in failures.values():
        assert (r.status, r.result, r.report, r.segments_dir, r.segment_table) == ("failed", -1, None, None, None)
    assert failures["run empty"].file == "empty.csv"


def test_split_finds_the_position_itself(tmp_path, monkeypatch, sources):
    monkeypatch.chdir(tmp_path)
    place(sources["clean"], tmp_path)
    place(sources["empty"], tmp_path)

    automatic = cellpost.split("clean.csv")
    assert (automatic.status, automatic.sequence_position, automatic.segment_files) == ("ok", 3, 27)
    assert [s.type for s in cellpost.segment_files("clean.csv")][:2] == ["C", "R"]
    assert not os.path.exists("Log_files")

    empty = cellpost.split("empty.csv")
    assert (empty.status, empty.error) == ("failed", "check failed: the file is empty or cannot be measured")
    generate(tmp_path / "formation.csv", "--seed", 2, "--lines", 300)
    Path("short.csv").write_bytes(b"".join(Path("formation.csv").read_bytes().splitlines(True)[:40]))
    short = cellpost.split("short.csv")
    assert short.status == "failed"
    assert short.error.startswith("split failed: the file has no standard segment sequence")


@pytest.mark.parametrize(
    "command,options,arguments",
    [("run", {}, []), ("split", {"position": 3}, ["--position", "3"]), ("split", {}, [])],
)
def test_a_segment_table_that_cannot_be_written_fails_as_in_the_tool(
    tmp_path, monkeypatch, sources, command, options, arguments
):
    # A folder holds the table's name: the segment files are written, the
    # table is not, and the operation has failed.
    by_tool, by_module = tmp_path / "tool", tmp_path / "module"
    for folder in (by_tool, by_module):
        place(sources["clean"], folder)
        (folder / "Data_exported" / "clean_segments.csv").mkdir(parents=True)

    objects, tool_lines = tool(command, *arguments, "clean.csv", cwd=by_tool)
    monkeypatch.chdir(by_module)
    result, lines = call(command, "clean.csv", options)

    assert_mirrors(result, objects[0])
    assert lines == tool_lines
    assert written_files(by_module) == written_files(by_tool)
    table = os.path.join("Data_exported", "clean_segments.csv")
    assert (result.status, result.error, result.ok) == ("failed", f"cannot write the segment table {table}", False)
    assert result.segment_files == 27 and len(cellpost.segment_files("clean.csv")) == 27
    assert result.segment_table is None


@pytest.mark.parametrize("link", ["hard", "symbolic", "dangling"])
def test_run_never_writes_the_segment_table_through_a_link(tmp_path, monkeypatch, sources, link):
    # A link at the table's name, to the measurement file itself or to a
    # missing file: the table becomes a file of its own there, and the
    # measurement file (or the missing target) stays as it was.
    place(sources["clean"], tmp_path)
    data = tmp_path / "clean.csv"
    before = data.read_bytes()
    table = tmp_path / "Data_exported" / "clean_segments.csv"
    table.parent.mkdir()
    victim = tmp_path / "victim.csv"
    if link == "hard":
        os.link(data, table)
    elif link == "symbolic":
        table.symlink_to(data)
    else:
        table.symlink_to(victim)
    monkeypatch.chdir(tmp_path)

    result = cellpost.run("clean.csv")

    assert result.ok and result.segment_files == 27
    assert data.read_bytes() == before and os.stat(data).st_nlink == 1
    assert not os.path.lexists(victim)
    assert not table.is_symlink() and os.stat(table).st_nlink == 1
    assert 0 < table.stat().st_size and table.read_bytes() != before


BAD_ARGUMENTS = [
    (lambda p: cellpost.audit(42), TypeError),
    (lambda p: cellpost.audit(None), TypeError),
    (lambda p: cellpost.audit(""), ValueError),
    (lambda p: cellpost.audit("a\0b.csv"), ValueError),
    (lambda p: cellpost.audit(p, lite="yes"), TypeError),
    (lambda p: cellpost.audit(p, log=42), TypeError),
    (lambda p: cellpost.run(p, lite=1), TypeError),
    (lambda p: cellpost.split(p, position="first"), ValueError),
    (lambda p: cellpost.split(p, position=0), ValueError),
    (lambda p: cellpost.split(p, position=-3), ValueError),
    (lambda p: cellpost.split(p, position=2**31), ValueError),
    (lambda p: cellpost.split(p, position=1.0), TypeError),
    (lambda p: cellpost.split(p, position=True), TypeError),
    (lambda p: cellpost.mend(p, dry_run="no"), TypeError),
    (lambda p: cellpost.read_segment(3.5), TypeError),
    (lambda p: cellpost.run(p, threads=0), ValueError),
    (lambda p: cellpost.audit(p, threads=65), ValueError),
    (lambda p: cellpost.split(p, threads="2"), TypeError),
    (lambda p: cellpost.run(p, threads=True), TypeError),
    (lambda p: cellpost.run(p, output_dir=3), TypeError),
    (lambda p: cellpost.audit(p, output_dir=""), ValueError),
    (lambda p: cellpost.mend(p, output_dir="out"), TypeError),
]


@pytest.mark.parametrize("bad,error", BAD_ARGUMENTS)
def test_bad_arguments_raise_and_touch_nothing(tmp_path, sources, bad, error):
    path = place(sources["clean"], tmp_path)
    with pytest.raises(error):
        bad(str(path))
    assert sorted(os.listdir(tmp_path)) == ["clean.csv"]


def test_console_lines_go_to_a_logger(tmp_path, sources, caplog):
    path = place(sources["clean"], tmp_path)
    logger = logging.getLogger("cellpost.test")
    with caplog.at_level(logging.INFO, logger="cellpost.test"):
        cellpost.run(path, log=logger)
    texts = unstamped(record.getMessage() for record in caplog.records)
    assert texts[:2] == [f"FILE: {path}", f"Processing file '{path}'."]
    assert {record.levelno for record in caplog.records} == {logging.INFO}


def test_a_failing_log_callable_is_raised_after_the_work(tmp_path, sources):
    path = place(sources["clean"], tmp_path)
    calls = []

    def log(line):
        calls.append(line)
        raise RuntimeError("log refused")

    with pytest.raises(RuntimeError, match="log refused"):
        cellpost.run(path, log=log)
    assert len(calls) == 1
    # The run went on: the segment files are there.
    assert len(cellpost.segment_files(path)) == 27


def test_threads_run_files_side_by_side(tmp_path, sources):
    paths = [place(sources["clean"], tmp_path / f"f{i}") for i in range(4)]
    one_by_one = [cellpost.run(p).to_dict() for p in paths]
    with ThreadPoolExecutor(4) as pool:
        assert [r.to_dict() for r in pool.map(cellpost.run, paths)] == one_by_one


@pytest.mark.parametrize("command,left", [("run", ["Log_files", "clean.csv"]), ("split", ["clean.csv"])])
def test_ctrl_c_in_the_log_callable_interrupts_the_operation(tmp_path, sources, command, left):
    # Ctrl-C while Python runs the callable raises KeyboardInterrupt there:
    # the operation stops as on Ctrl-C anywhere else, and no line follows.
    path = place(sources["clean"], tmp_path)
    before = path.read_bytes()
    lines = []

    def log(line):
        lines.append(line)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        getattr(cellpost, command)(path, log=log)
    assert len(lines) == 1
    assert path.read_bytes() == before
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == left


def test_the_gil_is_released_while_the_library_works(tmp_path):
    # A Python thread counts while the library runs; the log callable reads
    # the count at the first and the last console line. The switch interval
    # is so long that Python never takes the GIL from a thread: the counter
    # moves only when the library lets go of it. A loaded machine may not
    # run the counter in one window, so a few runs are allowed; with the GIL
    # held, none would ever see it move.
    path = generate(tmp_path / "cell.csv", "--seed", 8, "--size", "5M")
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)

    moved = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        for _ in range(5):
            seen = []
            cellpost.run(path, log=lambda line: seen.append(count[0]))
            moved.append(seen[-1] - seen[0])
            if moved[-1] > 0:
                break
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert moved[-1] > 0, moved


# Runs one operation on argv[2] and says how it ended. A helper thread sends
# SIGINT as soon as the library has the file open, while the operation
# runs without the GIL.
INTERRUPTED = """
import os, signal, sys, threading, time
import cellpost

op, path = sys.argv[1], sys.argv[2]
target = os.stat(path)

def interrupt_once_open():
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.stat(f"/proc/self/fd/{fd}").st_ino == target.st_ino:
                    os.kill(os.getpid(), signal.SIGINT)
                    return
            except OSError:
                pass
        time.sleep(0.001)

# One thread, so that the check takes long enough for the interruption to
# come while it reads, however loaded the machine is.
options = {"threads": 1} if op == "run" else {}
threading.Thread(target=interrupt_once_open, daemon=True).start()
try:
    getattr(cellpost, op)(path, **options)
    print("completed")
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    # Large enough that each operation takes several times the module's
    # interval between two looks at Python's signal flag.
    path = generate(tmp_path_factory.mktemp("long") / "long.csv", "--seed", 4, "--size", "600M", "--faults")
    yield path
    # Not kept with the session's other files: it is large.
    path.unlink()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="finds the open file through /proc")
@pytest.mark.parametrize("op", ["mend", "run"])
def test_ctrl_c_interrupts_the_operation_and_leaves_the_files_as_the_tools_sigint(tmp_path, long_file, op):
    # The tool on SIGINT removes the files it was writing and ends: the
    # measurement file stays as it was, the report and the segment files
    # are not made (their folders may be).
    path = tmp_path / long_file.name
    os.link(long_file, path)
    before = os.stat(path)
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPTED, op, str(path)], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert done.stdout.split() == ["interrupted"], done.stdout + done.stderr
    after = os.stat(path)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (before.st_ino, before.st_size, before.st_mtime_ns)
    left = sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*"))
    assert left in (["long.csv"], ["Log_files", "long.csv"]), left


def tool_lines(*arguments, cwd):
    done = subprocess.run([TOOL, *map(str, arguments)], cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)
    assert done.returncode in (0, 1, 2), done.stderr
    return [json.loads(line) for line in done.stdout.decode().splitlines()]


@pytest.mark.parametrize(
    "kind,call,arguments",
    [
        ("faulty", lambda name: cellpost.findings(name), ["audit", "--json", "--findings", "-"]),
        ("faulty", lambda name: cellpost.findings(name, output_dir="out", threads=2),
         ["audit", "--json", "--findings", "-", "--output-dir", "out", "--threads", "2"]),
        ("clean", lambda name: cellpost.findings(name), ["audit", "--json", "--findings", "-"]),
        ("clean", lambda name: cellpost.segment_table(name), ["segments", "--json"]),
        ("faulty", lambda name: cellpost.segment_table(name, threads=3), ["segments", "--json", "--threads", "3"]),
    ],
)
def test_findings_and_the_segment_table_are_the_tools_records(tmp_path, monkeypatch, sources, kind, call, arguments):
    by_tool, by_module = tmp_path / "tool", tmp_path / "module"
    name = place(sources[kind], by_tool).name
    place(sources[kind], by_module)
    lines = tool_lines(*arguments, name, cwd=by_tool)
    monkeypatch.chdir(by_module)
    records = call(name)

    # The tool prints the records, then (for audit) the file's result line.
    expected = [line for line in lines if "command" not in line]
    assert list(records) == expected and [list(r) for r in records] == [list(r) for r in expected]
    assert records.result.status == ("findings" if kind == "faulty" and arguments[0] == "audit" else "ok")
    assert written_files(by_module) == written_files(by_tool)
    pandas = pytest.importorskip("pandas")
    frame = records.to_pandas()
    assert isinstance(frame, pandas.DataFrame) and len(frame) == len(expected)
    if expected:
        assert list(frame.columns) == list(expected[0])


def test_records_of_a_file_that_cannot_be_read_are_empty_with_the_failure(tmp_path):
    for records in (cellpost.findings(tmp_path / "missing.csv"), cellpost.segment_table(tmp_path / "missing.csv")):
        assert list(records) == [] and records.result.status == "failed"
        assert records.to_pandas().empty


def test_the_segment_tables_frame_has_the_tables_columns_and_dtypes(tmp_path, monkeypatch, sources):
    pandas = pytest.importorskip("pandas")
    monkeypatch.chdir(place(sources["clean"], tmp_path).parent)
    expected, _ = tool("segments", "clean.csv")
    records = cellpost.segment_table("clean.csv")
    frame = records.to_pandas()

    assert list(frame.columns) == list(expected[0])
    assert str(frame["number"].dtype) == "Int64" and list(frame["type"].cat.categories) == ["C", "R", "D"]
    for name in ("index", "first_line", "last_line", "start_stamp", "end_stamp", "duration_s", "rows"):
        assert frame[name].dtype == "int64", name
    for name in ("charge_start", "voltage_max", "temperature_min"):
        assert frame[name].dtype == "float64", name
    # Segments before the standard sequence have no number: missing, not NaN in floats.
    assert frame["number"].isna().sum() == sum(r["number"] is None for r in expected) > 0
    numbered = frame.dropna(subset=["number"])
    assert list(numbered["number"]) == [r["number"] for r in expected if r["number"] is not None]
    assert frame.iloc[-1].to_dict() == {**expected[-1], "type": expected[-1]["type"]}

    # The table of a file that cannot be read is empty, with the same columns.
    empty = cellpost.segment_table("missing.csv").to_pandas()
    assert empty.empty and list(empty.columns) == list(frame.columns)
    assert empty.dtypes.to_dict() == frame.dtypes.to_dict()


def test_overview_is_the_tools(tmp_path, monkeypatch, sources):
    by_tool, by_module = tmp_path / "tool", tmp_path / "module"
    place(sources["faulty"], by_tool)
    place(sources["faulty"], by_module)
    expected = tool_lines("overview", "--json", "-o", "pages", "faulty.csv", cwd=by_tool)[0]
    monkeypatch.chdir(by_module)
    result = cellpost.overview("faulty.csv", output_dir="pages")
    assert list(result.to_dict().items()) == list(expected.items())
    assert result.overview == os.path.join("pages", "faulty_overview.html")
    assert sorted(written_files(by_module)) == sorted(written_files(by_tool))


@pytest.mark.parametrize(
    "command,options", [("audit", {}), ("audit", {"threads": 4}), ("mend", {}), ("run", {"threads": 2})]
)
def test_progress_hears_the_bytes_read_up_to_the_files_size(tmp_path, command, options):
    path = generate(tmp_path / "cell.csv", "--seed", 6, "--size", "40M")
    size = path.stat().st_size
    heard = []
    # From a thread of its own too: progress needs no main thread.
    with ThreadPoolExecutor(1) as pool:
        result = pool.submit(getattr(cellpost, command), path, progress=lambda d, t: heard.append((d, t)), **options).result()
    assert result.status == "ok"
    assert {total for _, total in heard} == {size}
    # Each pass over the file rises to its end, and the last one is heard.
    assert heard[-1][0] == size
    assert all(b >= a or a == size for (a, _), (b, _) in zip(heard, heard[1:]))


def test_a_failing_progress_callable_is_raised_after_the_work(tmp_path, sources):
    path = place(sources["clean"], tmp_path)

    def progress(done, total):
        raise RuntimeError("progress refused")

    with pytest.raises(RuntimeError, match="progress refused"):
        cellpost.run(path, progress=progress)
    assert len(cellpost.segment_files(path)) == 27
    with pytest.raises(TypeError, match="progress must be"):
        cellpost.audit(path, progress=3)


# Mends the file named by argv[1] in a process of its own; with argv[2]
# "handler", a Python-level SIGTERM handler is installed first and is still
# the one in place after the call.
MEND_IN_A_PROCESS = """
import signal, sys
import cellpost
caught = []
if sys.argv[2] == "handler":
    mine = lambda number, frame: caught.append(number)
    signal.signal(signal.SIGTERM, mine)
result = cellpost.mend(sys.argv[1])
print(result.status, caught, sys.argv[2] != "handler" or signal.getsignal(signal.SIGTERM) is mine, flush=True)
"""


@pytest.mark.skipif(os.name != "posix", reason="POSIX signals")
@pytest.mark.parametrize("setting", ["default", "handler"])
def test_sigterm_during_a_call_leaves_no_temporary_file(tmp_path, setting):
    # Where SIGTERM has its default action, the process dies of it without
    # leaving the repair's copy; where the program has a handler, that
    # handler gets the signal and the call goes on to its end.
    path = generate(tmp_path / "cell.csv", "--seed", 3, "--size", "150M", "--faults")
    original = path.read_bytes()
    child = subprocess.Popen(
        [sys.executable, "-c", MEND_IN_A_PROCESS, str(path), setting],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # Once the copy holds bytes, it is registered for removal: the instant
    # between its creation and its registration is not what this shows.
    deadline = time.monotonic() + 60
    while not (tmp_path / "temp.csv").exists() or (tmp_path / "temp.csv").stat().st_size == 0:
        assert child.poll() is None, "the repair ended before it could be interrupted"
        assert time.monotonic() < deadline
        time.sleep(0.0002)
    child.send_signal(signal.SIGTERM)
    out, err = child.communicate(timeout=120)
    if setting == "default":
        assert child.returncode == -signal.SIGTERM, err
        assert sorted(p.name for p in tmp_path.iterdir()) == ["cell.csv"]
        assert path.read_bytes() == original
    else:
        assert child.returncode == 0, err
        assert out.split() == ["ok", f"[{int(signal.SIGTERM)}]", "True"]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["cell.csv"]
        assert path.read_bytes() != original


def test_the_readme_python_example_gives_what_it_shows(tmp_path, monkeypatch, capsys):
    # The README's first Python example, run as written on files like those
    # it names: every expression whose comment is a value gives that value.
    readme = README.read_text(encoding="utf-8")
    section = readme[readme.index("\n## Python\n") :]
    example = re.search(r"^```python\n(.*?)^```", section, re.S | re.M).group(1)
    bundled_examples(tmp_path)
    monkeypatch.chdir(tmp_path)
    lines = example.splitlines()
    namespace = {}
    checked = 0
    for statement in ast.parse(example).body:
        code = ast.get_source_segment(example, statement)
        comment = lines[statement.end_lineno - 1].partition("  # ")[2]
        try:
            shown = ast.literal_eval(comment)
        except (ValueError, SyntaxError):
            shown = None
        if isinstance(statement, ast.Expr) and shown is not None:
            assert eval(code, namespace) == shown, code
            checked += 1
        else:
            exec(code, namespace)
    assert checked == 4
    assert "27 C " in capsys.readouterr().out


def bundled_examples(folder):
    """Copies the measurement files of the repository's examples folder
    into `folder`, where the README's Python examples run."""
    for source in sorted((ROOT / "examples").glob("*.csv")):
        place(source, folder)


def readme_examples_and_output():
    """Each Python example of the README with the output block that
    follows it (None when the next block is not a text block)."""
    blocks = re.findall(r"^```(\w*)\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)
    pairs = []
    for (language, code), following in zip(blocks, blocks[1:] + [("", "")]):
        if language == "python":
            pairs.append((code, following[1] if following[0] == "text" else None))
    return pairs


def as_shown(text):
    """The text as a terminal shows it, with the console lines' timestamps
    masked: of a line that returns the carriage, what was written last."""
    # Lines end at line feeds only: splitlines() would end them at carriage returns too.
    return [STAMP.sub("[time]: ", line.rpartition("\r")[2]) for line in text.split("\n")]


@pytest.mark.parametrize("number", range(len(readme_examples_and_output())))
def test_the_readme_python_examples_run_as_written_and_print_what_is_shown(tmp_path, number):
    code, shown = readme_examples_and_output()[number]
    assert shown is not None, f"the README shows no output after its Python example {number}:\n{code}"
    if "tqdm" in code:
        pytest.importorskip("tqdm")
    if "cellpost.dask" in code:
        pytest.importorskip("distributed")
    bundled_examples(tmp_path)
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    # A local cluster gets a worker per CPU the process may use: two here.
    cpus = sorted(os.sched_getaffinity(0))[:2]
    done = subprocess.run(
        [sys.executable, script.name],
        cwd=tmp_path,
        capture_output=True,
        timeout=180,
        preexec_fn=lambda: os.sched_setaffinity(0, cpus),
    )
    # Bytes, not text mode, which would read each carriage return as a new line.
    out, err = done.stdout.decode(), done.stderr.decode()
    assert done.returncode == 0, err
    assert as_shown(out) == as_shown(shown), out
    if "tqdm" in code:
        assert "100%" in as_shown(err.rstrip("\n"))[-1], err
