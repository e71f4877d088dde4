"""Battery-cell measurement files: check, split and repair them, and read the
segment files back.

The operations are those of the ``cellpost`` command-line tool, run by the
same library in this process:

>>> import cellpost
>>> r = cellpost.run("cell.csv")
>>> r.status, r.sequence_position, r.segments_dir
('ok', 4, 'Data_exported/cell_data_exported')
>>> [s.type for s in cellpost.segments("cell.csv")][:3]
['C', 'R', 'D']
>>> seg = cellpost.read_segment(cellpost.segments("cell.csv")[0].path)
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
import json
import logging
import os
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Union

from . import _core

__version__ = _core.version

__all__ = [
    "Result",
    "Segment",
    "SegmentFile",
    "audit",
    "mend",
    "parameters",
    "read_segment",
    "run",
    "segments",
    "split",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Log = Union[None, Callable[[str], Any], logging.Logger]


@dataclasses.dataclass(frozen=True)
class Result:
    """The outcome of one operation on one file: the tool's JSON line.

    ``result`` is the library's number (findings, 0, or -1 for a failure);
    ``status`` is ``"ok"``, ``"findings"`` or ``"failed"``, and ``error`` the
    cause of a failure. Fields that the tool's JSON line does not carry for
    the operation are None; ``extra`` holds keys of the JSON line that this
    version does not name.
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
    mended_lines: Optional[int] = None
    dry_run: Optional[bool] = None
    would_mend: Optional[List[int]] = None
    extra: Dict[str, Any] = dataclasses.field(default_factory=dict, compare=False)

    @property
    def ok(self) -> bool:
        return self.status == "ok"

    def to_dict(self) -> Dict[str, Any]:
        """The fields that are set, as a dict like the tool's JSON object."""
        out = {k: v for k, v in dataclasses.asdict(self).items() if v is not None and k != "extra"}
        out.update(self.extra)
        return out

    def to_json(self) -> str:
        """The tool's JSON line for this result, byte for byte as
        ``cellpost <command> --json`` prints it (made by the same code).
        Only a result that an operation returned has one."""
        line = getattr(self, "_json", None)
        if line is None:
            raise ValueError("only a result returned by an operation has its JSON line")
        return line


_FIELDS = {f.name for f in dataclasses.fields(Result)} - {"extra"}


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

    def __init__(self, path: str, data: Dict[str, Any]):
        self.path = path
        self.data = data
        for name in self.columns:
            setattr(self, name, data[name])

    def __len__(self) -> int:
        return len(self.data["stamp"])

    def __repr__(self) -> str:
        return f"<cellpost.Segment {self.path!r}: {len(self)} rows>"

    def to_pandas(self):
        """The columns as a pandas DataFrame (needs pandas)."""
        try:
            import pandas
        except ImportError as error:
            raise ImportError("Segment.to_pandas() needs pandas (Debian: python3-pandas)") from error
        return pandas.DataFrame({name: self.data[name] for name in self.columns})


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


# Keys whose texts name files or folders: decoded as the file system's
# names are, so that they open the same files.
_PATH_KEYS = {"file", "report", "segments_dir", "overview"}


def _result(path: PathLike, outcome: Any) -> Result:
    fields, line = outcome
    for key, value in fields.items():
        if isinstance(value, bytes):
            fields[key] = os.fsdecode(value) if key in _PATH_KEYS else value.decode("utf-8", "surrogateescape")
    # The result keeps the caller's own spelling of the name.
    fields["file"] = os.fsdecode(path)
    extra = {k: fields.pop(k) for k in list(fields) if k not in _FIELDS}
    result = Result(**fields, extra=extra)
    # The JSON line, beside the fields rather than one of them: it is what
    # the fields say, not more.
    object.__setattr__(result, "_json", line.decode("utf-8"))
    return result


def audit(path: PathLike, lite: bool = False, log: Log = None) -> Result:
    """Checks the file; the report goes to Log_files/<stem>_errors.log beside it.

    ``result`` is the number of findings (-1 when the check could not run),
    ``sequence_position`` where the standard segment sequence starts (0 when
    absent).
    """
    raw = _path(path)
    return _result(path, _core.perform("audit", raw, lite=_flag("lite", lite), log=_log(log)))


def split(path: PathLike, position: Union[int, str] = "auto", lite: bool = False, log: Log = None) -> Result:
    """Splits the file from segment ``position`` on into one CSV per segment,
    in Data_exported/<stem>_data_exported beside it. ``"auto"`` splits where
    the standard segment sequence starts, as the check finds it (without
    writing a report); a file without the sequence then fails.
    """
    raw = _path(path)
    lite = _flag("lite", lite)
    log = _log(log)
    automatic = False
    if isinstance(position, str):
        if position != "auto":
            raise ValueError(f"position must be a segment number or 'auto', not {position!r}")
        automatic, position = True, 0
    elif isinstance(position, bool) or not isinstance(position, int):
        raise TypeError(f"position must be an int or 'auto', not {type(position).__name__}")
    elif position < 1:
        raise ValueError(f"position {position} is out of range: segment numbers start at 1")
    elif position > 2**31 - 1:
        raise ValueError(f"position {position} is too large")
    return _result(path, _core.perform("split", raw, lite=lite, position=position, auto_position=automatic, log=log))


def mend(path: PathLike, log: Log = None, dry_run: bool = False) -> Result:
    """Repairs the file in place: data lines whose command type or parameters
    changed under one command number get those of the command's first line.
    ``mended_lines`` counts them; a file with none to mend, and a file whose
    repair fails, are left as they were. ``dry_run=True`` only counts.
    """
    raw = _path(path)
    return _result(path, _core.perform("mend", raw, dry_run=_flag("dry_run", dry_run), log=_log(log)))


def run(path: PathLike, lite: bool = False, log: Log = None) -> Result:
    """Checks the file and, without findings, splits it where the standard
    segment sequence starts (the tool's ``run``)."""
    raw = _path(path)
    return _result(path, _core.perform("run", raw, lite=_flag("lite", lite), log=_log(log)))


def read_segment(path: PathLike) -> Segment:
    """Reads a segment file (as split writes them) into a :class:`Segment`.

    Raises OSError when the file cannot be read and ValueError when it is not
    a segment file.
    """
    raw = _path(path)
    return Segment(os.fsdecode(path), _core.read_segment(raw))


def segments(path: PathLike) -> List[SegmentFile]:
    """The segment files of measurement file ``path`` that exist, in order of
    their numbers, each with the type letter of its first row."""
    raw = _path(path)
    return [SegmentFile(number, os.fsdecode(file), letter) for number, file, letter in _core.segment_files(raw)]


def parameters(path: PathLike, frame: bool = False):
    """The cell's parameters from the segments of measurement file ``path``
    (the tool's ``parameters``): one record (a dict) per pulse of an R
    segment and per D step, with the keys of ``cellpost parameters --csv``;
    values that could not be measured are None, and ``flag`` names why. With
    ``frame=True``, the records as a pandas DataFrame (needs pandas).

    Raises OSError when the file cannot be read.
    """
    raw = _path(path)
    as_frame = _flag("frame", frame)
    ok, text = _core.parameters(raw)
    if not ok:
        raise OSError(text.decode("utf-8", "surrogateescape"))
    records = [json.loads(line) for line in text.decode("utf-8", "surrogateescape").splitlines() if line]
    if not as_frame:
        return records
    try:
        import pandas
    except ImportError as error:
        raise ImportError("parameters(frame=True) needs pandas (Debian: python3-pandas)") from error
    return pandas.DataFrame.from_records(records)
