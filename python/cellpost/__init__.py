"""Battery-cell measurement files: check, split and repair them, and read the
segment files back.

The operations are those of the ``cellpost`` command-line tool, run by the
same library in this process:

>>> import cellpost
>>> r = cellpost.run("cell.csv")
>>> r.status, r.sequence_position, r.segments_dir
('ok', 4, 'Data_exported/cell_data_exported')
>>> [s.type for s in cellpost.segment_files("cell.csv")][:3]
['C', 'R', 'D']
>>> seg = cellpost.read_segment(cellpost.segment_files("cell.csv")[0].path)
>>> seg.voltage.max(), seg.elapsed[-1]

Each operation returns a :class:`Result` with the fields of the tool's JSON
lines; ``Result.to_json()`` gives the tool's JSON line itself. A failed operation is a result with ``status == "failed"``, not an
exception; wrong arguments raise ``TypeError`` or ``ValueError``.

The library works without the GIL, so threads can process files side by
side; :func:`cellpost.dask.run_many` spreads files over a Dask cluster.
Console lines (the tool's log lines, each behind its timestamp) go to
``log``: a callable taking one string, or a ``logging.Logger`` (each line at
INFO level). By default they go nowhere.

While an operation runs, SIGTERM and SIGHUP that would end the process by
default first remove the files it is writing (a repair's ``temp.csv``, a
report or segment file before it is complete), then end it as the default
does. A handler that the program installed for them keeps the signal, and
the operation runs to its end. SIGINT stays the interpreter's: the
``KeyboardInterrupt`` comes once the operation has returned.
"""

from __future__ import annotations

import dataclasses
import inspect
import json
import logging
import os
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

import numpy

from . import _core

if TYPE_CHECKING:
    from numpy.typing import NDArray

__version__ = _core.version

__all__ = [
    "Records",
    "Result",
    "Segment",
    "SegmentFile",
    "audit",
    "findings",
    "mend",
    "overview",
    "parameters",
    "read_segment",
    "read_segments",
    "run",
    "segment_files",
    "segment_table",
    "split",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Log = Union[None, Callable[[str], Any], logging.Logger]
# Called with the bytes read so far and the file's size, a few times a
# second while the operation reads the file (once per pass over it).
Progress = Optional[Callable[[int, int], Any]]


@dataclasses.dataclass(frozen=True)
class Result:
    """The outcome of one operation on one file: the tool's JSON line.

    ``result`` is the library's number (findings, 0, or -1 for a failure);
    ``status`` is ``"ok"``, ``"findings"`` or ``"failed"``, and ``error`` the
    cause of a failure. Fields that the tool's JSON line does not carry for
    the operation are None; ``extra`` holds keys of the JSON line that this
    version does not name. ``note`` is set by :mod:`cellpost.dask` when a
    result needs a word the JSON line has no key for (a retried task).
    """

    file: str
    command: str
    result: int
    status: str
    error: Optional[str] = None
    sequence_position: Optional[int] = None
    report: Optional[str] = None
    segments_dir: Optional[str] = None
    segment_files: Optional[int] = None
    segment_table: Optional[str] = None
    mended_lines: Optional[int] = None
    dry_run: Optional[bool] = None
    would_mend: Optional[List[int]] = None
    overview: Optional[str] = None
    note: Optional[str] = None
    extra: Dict[str, Any] = dataclasses.field(default_factory=dict, compare=False)
    # The keys of the JSON line in its order, null ones included; empty for
    # a result made by hand.
    _keys: Tuple[str, ...] = dataclasses.field(default=(), compare=False, repr=False)

    @property
    def ok(self) -> bool:
        return self.status == "ok"

    def to_dict(self) -> Dict[str, Any]:
        """The tool's JSON object: every key of the JSON line in its order,
        null ones as None, then ``note`` when set. A result made by hand
        gives its fields that are set."""
        values = {k: v for k, v in dataclasses.asdict(self).items() if k not in ("extra", "_keys")}
        values.update(self.extra)
        if self._keys:
            out = {k: values[k] for k in self._keys}
        else:
            out = {k: v for k, v in values.items() if v is not None}
        if self.note is not None:
            out["note"] = self.note
        return out

    def to_json(self) -> str:
        """The tool's JSON line for this result, byte for byte as
        ``cellpost <command> --json`` prints it (made by the same code).
        Only a result that an operation returned has one."""
        line: Optional[str] = getattr(self, "_json", None)
        if line is None:
            raise ValueError("only a result returned by an operation has its JSON line")
        return line


_FIELDS = {f.name for f in dataclasses.fields(Result)} - {"extra", "_keys", "note"}


def _pandas(what: str) -> Any:
    try:
        import pandas
    except ImportError as error:
        raise ImportError(f"{what} needs pandas (Debian: python3-pandas)") from error
    return pandas


class Records(List[Dict[str, Any]]):
    """Records as the tool writes them in JSON lines, one dict per finding
    or segment, with the keys in the tool's order. ``result`` is the
    operation's :class:`Result`: a failed one leaves the list empty."""

    def __init__(self, records: List[Dict[str, Any]], result: Result, dtypes: Optional[Dict[str, str]] = None):
        super().__init__(records)
        self.result = result
        # The columns that every record has, in order, with their dtypes
        # ("category": the segment type letters); None where the keys vary.
        self.dtypes = dtypes

    def to_pandas(self) -> Any:
        """The records as a pandas DataFrame, a column for each key (needs
        pandas). The segment table's frame has the table's columns also
        when it is empty, each with its dtype where its values fit it:
        ``number`` as nullable ``Int64`` (segments before the standard
        sequence have none), ``type`` as a category of "C", "R" and "D"."""
        pandas = _pandas("Records.to_pandas()")
        columns = list(self.dtypes) if self.dtypes is not None else list(self[0]) if self else None
        frame = pandas.DataFrame.from_records(list(self), columns=columns)
        for name, dtype in (self.dtypes or {}).items():
            wanted = pandas.CategoricalDtype(["C", "R", "D"]) if dtype == "category" else dtype
            try:
                frame[name] = frame[name].astype(wanted)
            except (TypeError, ValueError):
                pass  # a value that is no number of that kind: the column stays as read
        return frame


# The columns of the segment table and their dtypes.
_SEGMENT_TABLE_DTYPES = {
    "number": "Int64",
    "type": "category",
    "index": "int64",
    "first_line": "int64",
    "last_line": "int64",
    "start_time": "object",
    "end_time": "object",
    "start_stamp": "int64",
    "end_stamp": "int64",
    "duration_s": "int64",
    "rows": "int64",
    **dict.fromkeys(
        ("charge_start", "charge_end", "charge_change", "voltage_min", "voltage_max", "current_min",
         "current_max", "temperature_min", "temperature_max"),
        "float64",
    ),
}


def _records(path: PathLike, outcome: Any, lines: bytes, dtypes: Optional[Dict[str, str]] = None) -> Records:
    records = [json.loads(line) for line in lines.splitlines() if line.strip()]
    return Records(records, _result(path, outcome), dtypes)


class SegmentFile(NamedTuple):
    """One segment file of a measurement file."""

    number: int
    path: str
    type: Optional[str]  # "C", "R" or "D"; None when its first row starts no segment


class Segment:
    """The columns of one segment file as NumPy arrays, one entry per row.

    ``time_of_day``   int32, seconds since midnight (column "Time [s]")
    ``elapsed``       int64, seconds since the segment's first row; when the
                      clock goes backwards it has passed midnight
    ``stamp``         int64, "Time Stamp[ms]"
    ``current``       float64, A
    ``voltage``       float64, V
    ``temperature``   float64, deg C
    ``charge``        float64, mAh
    ``command_type``  int32, 1 to 6

    A value that is not a number is NaN in the float columns.
    """

    time_of_day: NDArray[numpy.int32]
    elapsed: NDArray[numpy.int64]
    stamp: NDArray[numpy.int64]
    current: NDArray[numpy.float64]
    voltage: NDArray[numpy.float64]
    temperature: NDArray[numpy.float64]
    charge: NDArray[numpy.float64]
    command_type: NDArray[numpy.int32]

    columns = (
        "time_of_day",
        "elapsed",
        "stamp",
        "current",
        "voltage",
        "temperature",
        "charge",
        "command_type",
    )
    dtypes = {
        "time_of_day": numpy.int32,
        "elapsed": numpy.int64,
        "stamp": numpy.int64,
        "current": numpy.float64,
        "voltage": numpy.float64,
        "temperature": numpy.float64,
        "charge": numpy.float64,
        "command_type": numpy.int32,
    }

    def __init__(self, path: str, data: Dict[str, Any]):
        self.path = path
        self.data = data
        for name in self.columns:
            setattr(self, name, data[name])

    def __len__(self) -> int:
        return len(self.data["stamp"])

    def __repr__(self) -> str:
        return f"<cellpost.Segment {self.path!r}: {len(self)} rows>"

    def to_pandas(self, number: Optional[int] = None, type: Optional[str] = None) -> Any:
        """The columns as a pandas DataFrame (needs pandas). With ``number``
        and ``type`` (as :class:`SegmentFile` has them), the frame starts
        with those columns too, the same on every row."""
        pandas = _pandas("Segment.to_pandas()")
        columns: Dict[str, Any] = {}
        if number is not None:
            columns["number"] = numpy.full(len(self), number, dtype=numpy.int64)
        if type is not None:
            columns["type"] = pandas.Categorical([type] * len(self), categories=["C", "R", "D"])
        columns.update((name, self.data[name]) for name in self.columns)
        return pandas.DataFrame(columns)


def _path(path: PathLike) -> bytes:
    try:
        raw = os.fsencode(path)
    except TypeError:
        raise TypeError(f"path must be str, bytes or os.PathLike, not {type(path).__name__}") from None
    if not raw:
        raise ValueError("path is empty")
    if b"\0" in raw:
        raise ValueError("path contains a NUL character")
    return raw


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return value


def _log(log: Log) -> Optional[Callable[[str], Any]]:
    if log is None:
        return None
    if isinstance(log, logging.Logger):
        return log.info
    if callable(log):
        return log
    raise TypeError(f"log must be None, a callable or a logging.Logger, not {type(log).__name__}")


def _position(position: Any) -> int:
    """The segment number for the library: 0 for "auto"."""
    if isinstance(position, str):
        if position != "auto":
            raise ValueError(f"position must be a segment number or 'auto', not {position!r}")
        return 0
    if isinstance(position, bool) or not isinstance(position, int):
        raise TypeError(f"position must be an int or 'auto', not {type(position).__name__}")
    if position < 1:
        raise ValueError(f"position {position} is out of range: segment numbers start at 1")
    if position > 2**31 - 1:
        raise ValueError(f"position {position} is too large")
    return position


def _output_dir(directory: Optional[PathLike]) -> bytes:
    """The folder for Log_files/ and Data_exported/; empty: beside the file."""
    if directory is None:
        return b""
    try:
        return _path(directory)
    except (TypeError, ValueError) as error:
        raise type(error)(str(error).replace("path", "output_dir", 1)) from None


def _progress(progress: Progress) -> Progress:
    if progress is None or callable(progress):
        return progress
    raise TypeError(f"progress must be None or a callable, not {type(progress).__name__}")


def _made(folder: bytes) -> bytes:
    """The output folder, made (with its parents) when missing, as the tool
    makes its --output-dir; OSError when it cannot be."""
    if folder:
        os.makedirs(folder, exist_ok=True)
    return folder


def _threads(threads: Optional[int]) -> int:
    """The threads for one file, 1 to 64; None (0 for the library): the
    tool's default, the usable CPUs and at most 8."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if not 1 <= threads <= 64:
        raise ValueError(f"threads must be from 1 to 64, not {threads}")
    return threads


# The check of each keyword argument that the operations take.
_OPTION_CHECKS: Dict[str, Callable[[Any], Any]] = {
    "lite": lambda value: _flag("lite", value),
    "dry_run": lambda value: _flag("dry_run", value),
    "position": _position,
    "log": lambda value: _log(value),
    "output_dir": _output_dir,
    "threads": _threads,
    "progress": _progress,
}


def _check_options(function: Callable[..., Result], options: Dict[str, Any]) -> None:
    """Raises what ``function(path, **options)`` would raise for its keyword
    arguments, without doing any work."""
    try:
        inspect.signature(function).bind("path", **options)
    except TypeError as error:
        raise TypeError(f"{function.__name__}() {error}") from None
    for name, value in options.items():
        _OPTION_CHECKS[name](value)


# The keys that name an output of the file, made from its path.
_OUTPUT_KEYS = ("report", "segments_dir", "segment_table")


def _replace(result: Result, **changes: Any) -> Result:
    """``dataclasses.replace`` that keeps the tool's JSON line while the
    names in it stay as they were."""
    out = dataclasses.replace(result, **changes)
    line = getattr(result, "_json", None)
    if line is not None and all(getattr(out, k) == getattr(result, k) for k in ("file", *_OUTPUT_KEYS)):
        object.__setattr__(out, "_json", line)
    return out


def _spelled(result: Result, path: PathLike, output_dir: Optional[PathLike] = None) -> Result:
    """The result under the caller's spelling of the file's name (and of
    the output folder): ``file`` as given, and the outputs' paths as made
    from it."""
    changes: Dict[str, Any] = {"file": os.fsdecode(path)}
    if any(getattr(result, key) is not None for key in _OUTPUT_KEYS):
        layout = _core.layout(_path(path), _output_dir(output_dir))
        for key in _OUTPUT_KEYS:
            value = layout[key]
            if getattr(result, key) is not None and value is not None:
                changes[key] = os.fsdecode(value)
    return _replace(result, **changes)


# Keys whose texts name files or folders: decoded as the file system's
# names are, so that they open the same files.
_PATH_KEYS = {"file", "report", "segments_dir", "segment_table", "overview"}


def _result(path: PathLike, outcome: Any) -> Result:
    fields, line = outcome[0], outcome[1]
    for key, value in fields.items():
        if isinstance(value, bytes):
            fields[key] = os.fsdecode(value) if key in _PATH_KEYS else value.decode("utf-8", "surrogateescape")
    # The result keeps the caller's own spelling of the name.
    fields["file"] = os.fsdecode(path)
    keys = tuple(fields)
    extra = {k: fields.pop(k) for k in keys if k not in _FIELDS}
    result = Result(**fields, extra=extra, _keys=keys)
    # The JSON line, beside the fields rather than one of them: it is what
    # the fields say, not more.
    object.__setattr__(result, "_json", line.decode("utf-8"))
    return result


def _checked_run(
    op: str, path: PathLike, lite: bool, log: Log, output_dir: Optional[PathLike], threads: Optional[int],
    progress: Progress, **more: Any,
) -> Result:
    """Checks the arguments that audit, split and run share and runs ``op``
    with them and ``more``."""
    raw = _path(path)
    checked_lite, checked_log = _flag("lite", lite), _log(log)
    folder, count, checked_progress = _output_dir(output_dir), _threads(threads), _progress(progress)
    _made(folder)
    outcome = _core.perform(
        op, raw, lite=checked_lite, output_dir=folder, threads=count, log=checked_log, progress=checked_progress, **more
    )
    return _result(path, outcome)


def audit(
    path: PathLike, lite: bool = False, log: Log = None, *, output_dir: Optional[PathLike] = None,
    threads: Optional[int] = None, progress: Progress = None,
) -> Result:
    """Checks the file; the report goes to Log_files/<stem>_errors.log beside it.

    ``result`` is the number of findings (-1 when the check could not run),
    ``sequence_position`` where the standard segment sequence starts (0 when
    absent).
    """
    return _checked_run("audit", path, lite, log, output_dir, threads, progress)


def split(
    path: PathLike, position: Union[int, str] = "auto", lite: bool = False, log: Log = None, *,
    output_dir: Optional[PathLike] = None, threads: Optional[int] = None, progress: Progress = None,
) -> Result:
    """Splits the file from segment ``position`` on into one CSV per segment,
    in Data_exported/<stem>_data_exported beside it. ``"auto"`` splits where
    the standard segment sequence starts, as the check finds it (without
    writing a report); a file without the sequence then fails.
    """
    _path(path)
    number = _position(position)
    return _checked_run(
        "split", path, lite, log, output_dir, threads, progress, position=number, auto_position=number == 0
    )


def mend(path: PathLike, log: Log = None, dry_run: bool = False, *, progress: Progress = None) -> Result:
    """Repairs the file in place: data lines whose command type or parameters
    changed under one command number get those of the command's first line.
    ``mended_lines`` counts them; a file with none to mend, and a file whose
    repair fails, are left as they were. ``dry_run=True`` only counts.
    """
    raw = _path(path)
    checked_dry_run, checked_log = _flag("dry_run", dry_run), _log(log)
    return _result(
        path, _core.perform("mend", raw, dry_run=checked_dry_run, log=checked_log, progress=_progress(progress))
    )


def run(
    path: PathLike, lite: bool = False, log: Log = None, *, output_dir: Optional[PathLike] = None,
    threads: Optional[int] = None, progress: Progress = None,
) -> Result:
    """Checks the file and, without findings, splits it where the standard
    segment sequence starts (the tool's ``run``)."""
    return _checked_run("run", path, lite, log, output_dir, threads, progress)


def findings(
    path: PathLike, *, output_dir: Optional[PathLike] = None, threads: Optional[int] = None, log: Log = None
) -> Records:
    """Checks the file as :func:`audit` does (report included) and returns
    its findings as records: the tool's ``audit --findings`` lines (file,
    line, kind, message and the details the check knows)."""
    raw = _path(path)
    checked_log = _log(log)
    folder, count = _output_dir(output_dir), _threads(threads)
    _made(folder)
    outcome = _core.perform("audit", raw, output_dir=folder, threads=count, keep_findings=True, log=checked_log)
    return _records(path, outcome, outcome[2])


def segment_table(path: PathLike, *, threads: Optional[int] = None) -> Records:
    """The file's segment table as records, one per segment as the tool's
    ``segments --json`` lists it; reads the file only."""
    raw = _path(path)
    outcome = _core.perform("segments", raw, threads=_threads(threads))
    return _records(path, outcome, outcome[3], _SEGMENT_TABLE_DTYPES)


def parameters(path: PathLike, table: str = "steps") -> Records:
    """The cell's parameters from the segments of measurement file ``path``,
    one record per pulse of an R segment and per D step, as the tool's
    ``parameters --json`` lists them (values that could not be measured are
    None, and ``flag`` names why); reads the file only.

    ``table="summary"`` gives the file-level summary instead (``--summary``:
    each step's charge, state of charge, OCV point and Ro), and
    ``table="segments"`` one record per segment with the mean and spread of
    each value (``--per-segment``)."""
    raw = _path(path)
    outcome = _core.perform("parameters", raw, table=table)
    return _records(path, outcome, outcome[3])


def overview(path: PathLike, output_dir: Optional[PathLike] = None, *, threads: Optional[int] = None) -> Result:
    """Checks the file (as :func:`audit` does, report included) and writes
    its overview page, <stem>_overview.html, beside it, or the page and
    Log_files/ in ``output_dir`` (made when missing), as the tool's
    ``overview -o``; ``Result.overview`` is the page's path."""
    raw = _path(path)
    folder, count = _output_dir(output_dir), _threads(threads)
    _made(folder)
    return _result(path, _core.perform("overview", raw, output_dir=folder, threads=count))


def read_segments(path: PathLike, *, output_dir: Optional[PathLike] = None) -> Any:
    """Every segment file of measurement file ``path`` (under ``output_dir``
    when the split had one) in one pandas DataFrame, indexed by the segment
    number: a ``type`` column (the segment's letter) and the columns of
    :class:`Segment`, the segments in order (needs pandas)."""
    pandas = _pandas("read_segments()")
    frames = [read_segment(f.path).to_pandas(number=f.number, type=f.type) for f in segment_files(path, output_dir=output_dir)]
    if not frames:
        empty = {name: numpy.empty(0, dtype=dtype) for name, dtype in Segment.dtypes.items()}
        frames = [Segment("", empty).to_pandas(number=0, type="C")]
    return pandas.concat(frames, ignore_index=True).set_index("number")


def read_segment(path: PathLike) -> Segment:
    """Reads a segment file (as split writes them) into a :class:`Segment`.

    Raises OSError when the file cannot be read (FileNotFoundError,
    PermissionError or IsADirectoryError where that is the cause, with
    ``errno`` set) and ValueError when it is not a segment file.
    """
    raw = _path(path)
    return Segment(os.fsdecode(path), _core.read_segment(raw))


def segment_files(path: PathLike, *, output_dir: Optional[PathLike] = None) -> List[SegmentFile]:
    """The segment files of measurement file ``path`` that exist (under
    ``output_dir`` when the split had one), in order of their numbers, each
    with the type letter of its first row."""
    raw = _path(path)
    files = _core.segment_files(raw, _output_dir(output_dir))
    return [SegmentFile(number, os.fsdecode(file), letter) for number, file, letter in files]
