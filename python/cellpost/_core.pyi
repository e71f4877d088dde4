# The compiled part of the cellpost package, as the package calls it: the
# paths are file-system bytes, and an operation returns the keys of the
# tool's JSON line for the file (texts as bytes), the line itself, the
# findings and the segment table as JSON lines.
from typing import Any, Callable, Dict, List, Optional, Tuple

from numpy.typing import NDArray

_Log = Optional[Callable[[str], object]]

version: str
export_window: int

def perform(
    operation: str,
    path: bytes,
    lite: bool = ...,
    position: int = ...,
    auto_position: bool = ...,
    dry_run: bool = ...,
    output_dir: bytes = ...,
    threads: int = ...,
    keep_findings: bool = ...,
    log: _Log = ...,
    progress: Optional[Callable[[int, int], object]] = ...,
    table: str = ...,
) -> Tuple[Dict[str, Any], bytes, bytes, bytes]: ...
def layout(path: bytes, output_dir: bytes = ...) -> Dict[str, Optional[bytes]]: ...
def read_segment(path: bytes) -> Dict[str, NDArray[Any]]: ...
def segment_files(path: bytes, output_dir: bytes = ...) -> List[Tuple[int, bytes, Optional[str]]]: ...
