"""Reading the results back: segment files as NumPy columns, and the list of
a file's segment files."""

import errno
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import cellpost
from conftest import place

HEADER = (
    b"Time [s], Time Stamp[ms], Cell Current [A], Cell Voltage [V], Cell Temperature [deg C], "
    b"Cell Charge [mAh], Command Type <1;6>"
)


def segment_file(folder, rows, end=b"\r\n", last_end=True):
    path = folder / "cell_segment_001.csv"
    lines = [HEADER, *rows]
    path.write_bytes(end.join(lines) + (end if last_end else b""))
    return path


def text_columns(path):
    """The reference reading: the rows split by hand."""
    rows = [line.split(",") for line in path.read_text().splitlines()[1:]]
    return list(zip(*rows))


def test_every_segment_of_a_split_reads_back_as_written(tmp_path, sources):
    path = place(sources["clean"], tmp_path)
    assert cellpost.run(path).status == "ok"
    files = cellpost.segment_files(path)

    assert [f.number for f in files] == list(range(1, 28))
    assert "".join(f.type for f in files) == "CRDDDDDDDDDDCRRRDDDDDDDDDDC"
    # Every segment file in the export directory (the segment table lies beside it).
    assert sorted(f.path for f in files) == sorted(str(p) for p in (tmp_path / "Data_exported").glob("*_data_exported/*.csv"))

    for f in files:
        segment = cellpost.read_segment(f.path)
        time, stamp, current, voltage, temperature, charge, command = text_columns(Path(f.path))
        assert len(segment) == len(stamp) > 0
        seconds = [int(t[:2]) * 3600 + int(t[3:5]) * 60 + int(t[6:8]) for t in time]
        np.testing.assert_array_equal(segment.time_of_day, seconds)
        np.testing.assert_array_equal(segment.elapsed, np.array(seconds) - seconds[0])
        np.testing.assert_array_equal(segment.stamp, [int(s) for s in stamp])
        for column, text in (
            (segment.current, current),
            (segment.voltage, voltage),
            (segment.temperature, temperature),
            (segment.charge, charge),
        ):
            np.testing.assert_array_equal(column, [float(v) for v in text])
        np.testing.assert_array_equal(segment.command_type, [int(c) for c in command])
        assert segment.command_type[0] == {"C": 2, "R": 5, "D": 3}[f.type]

    dtypes = {name: getattr(segment, name).dtype for name in cellpost.Segment.columns}
    assert dtypes == {
        "time_of_day": np.int32,
        "elapsed": np.int64,
        "stamp": np.int64,
        "current": np.float64,
        "voltage": np.float64,
        "temperature": np.float64,
        "charge": np.float64,
        "command_type": np.int32,
    }


@pytest.mark.parametrize("end,last_end", [(b"\r\n", True), (b"\n", True), (b"\r\n", False)])
def test_midnight_line_ends_and_odd_values(tmp_path, end, last_end):
    rows = [
        b"23:59:58,100,0.5,4.1,25.0,10.0,2",
        b"23:59:59,1100,+0.5, 4.2 ,25.1,10.5,2",
        b"00:00:00,2100,n/a,4.3,25.2,11.0,2",
        b"00:00:02,4100,-0.25,4.4,25.3,1e3,2",
        b"23:59:00,5100,0.5,4.5,25.4,12.0,2",
    ]
    segment = cellpost.read_segment(segment_file(tmp_path, rows, end, last_end))
    assert list(segment.time_of_day) == [86398, 86399, 0, 2, 86340]
    # Each backward step of the clock is one midnight.
    assert list(segment.elapsed) == [0, 1, 2, 4, 86342]
    assert segment.current[1] == 0.5 and np.isnan(segment.current[2]) and segment.current[3] == -0.25
    assert segment.voltage[1] == 4.2 and segment.charge[3] == 1000.0
    assert list(segment.stamp) == [100, 1100, 2100, 4100, 5100]


@pytest.mark.parametrize(
    "content,error,match",
    [
        (b"", ValueError, "not a segment file"),
        (b"Time,Stamp\r\n1,2\r\n", ValueError, "not a segment file"),
        (HEADER + b"\r\n12:00:00,1,2,3,4,5,2\r\n12:00:01,1,2,3,4,2\r\n", ValueError, r"seven columns \(line 3\)"),
        (HEADER + b"\r\n12:00:00,1,2,3,4,5,2,9\r\n", ValueError, r"seven columns \(line 2\)"),
    ],
)
def test_what_is_not_a_segment_file_is_refused(tmp_path, content, error, match):
    path = tmp_path / "x.csv"
    path.write_bytes(content)
    with pytest.raises(error, match=match):
        cellpost.read_segment(path)


def unreadable(folder):
    path = segment_file(folder, [])
    path.chmod(0)
    return path


@pytest.mark.parametrize(
    "make,error,number",
    [
        (lambda folder: folder / "missing.csv", FileNotFoundError, errno.ENOENT),
        (lambda folder: folder, IsADirectoryError, errno.EISDIR),
        (lambda folder: folder / "missing" / "x.csv", FileNotFoundError, errno.ENOENT),
        (unreadable, PermissionError, errno.EACCES),
    ],
)
def test_a_file_that_cannot_be_opened_raises_the_oserror_of_its_cause(tmp_path, make, error, number):
    path = make(tmp_path)
    if error is PermissionError and os.access(path, os.R_OK):
        pytest.skip("the permission bits do not keep this user out (root)")
    with pytest.raises(error) as raised:
        cellpost.read_segment(path)
    assert raised.value.errno == number and raised.value.filename == str(path)


def test_missing_files_and_folders(tmp_path):
    with pytest.raises(OSError):
        cellpost.read_segment(tmp_path / "missing.csv")
    with pytest.raises(OSError):
        cellpost.read_segment(tmp_path)
    assert cellpost.segment_files(tmp_path / "never_split.csv") == []
    assert cellpost.segment_files(tmp_path / "no_extension") == []


def test_header_only_segment_is_empty(tmp_path):
    segment = cellpost.read_segment(segment_file(tmp_path, []))
    assert len(segment) == 0 and segment.elapsed.dtype == np.int64


def test_to_pandas(tmp_path, monkeypatch):
    path = segment_file(tmp_path, [b"10:00:00,5,0.5,4.1,25.0,10.0,3", b"10:00:01,6,0.5,4.2,25.0,10.1,3"])
    segment = cellpost.read_segment(path)
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="needs pandas"):
        segment.to_pandas()
    monkeypatch.undo()

    pandas = pytest.importorskip("pandas")
    frame = segment.to_pandas()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == list(cellpost.Segment.columns)
    assert frame["voltage"].tolist() == [4.1, 4.2] and frame["elapsed"].tolist() == [0, 1]


def test_read_segments_keys_every_segment_by_its_number(tmp_path, sources):
    pandas = pytest.importorskip("pandas")
    path = place(sources["clean"], tmp_path)
    assert cellpost.run(path, output_dir=tmp_path / "out").status == "ok"
    files = cellpost.segment_files(path, output_dir=tmp_path / "out")
    frame = cellpost.read_segments(path, output_dir=tmp_path / "out")

    assert list(frame.columns) == ["type", *cellpost.Segment.columns]
    assert frame.index.name == "number" and list(frame.index.unique()) == list(range(1, 28))
    for f in files:
        one = cellpost.read_segment(f.path).to_pandas(number=f.number, type=f.type)
        part = frame.loc[[f.number]]
        assert list(part["type"].unique()) == [f.type]
        pandas.testing.assert_frame_equal(part.reset_index(drop=True), one.drop(columns="number"))
    assert {name: frame[name].dtype for name in cellpost.Segment.columns} == cellpost.Segment.dtypes
    # A file never split gives an empty frame with the same columns.
    empty = cellpost.read_segments(tmp_path / "never_split.csv")
    assert empty.empty and list(empty.columns) == list(frame.columns)
    assert {name: empty[name].dtype for name in cellpost.Segment.columns} == cellpost.Segment.dtypes
