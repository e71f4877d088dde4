"""Many measurement files on a Dask cluster.

>>> from cellpost.dask import run_many
>>> results = run_many(paths, client="scheduler:8786", on_result=save)
>>> [r.status for r in results]

Each file is one task that calls the cellpost function named by ``op`` on a
worker. The paths are made absolute on the client, so every worker must
reach the files under the same absolute paths (a shared file system), from
whatever folder it was started in. Files whose outputs would coincide (the
same stem in the same folder) run one after another in one task, so that no
two workers write the same report or segment files.

A task that fails as a task (its worker died, the worker cannot import
cellpost, the call's timeout ran out) gives a failed :class:`cellpost.Result`
for each of its files, with the cause in ``error``; the other files'
results are kept.
"""

from __future__ import annotations

import os
import threading
import uuid
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import cellpost

_OPERATIONS = ("audit", "split", "mend", "run")

# What the client saw of a file when it handed it out: inode, size and
# modification time (the device number differs between the machines that
# mount one shared file system); None when the client cannot see it.
Identity = Optional[Tuple[int, int, int]]

# The note of a mend whose file had changed between the hand-out and the
# task's start. The scheduler runs a task again when its worker is lost, and
# the lost attempt may have mended the file before it died.
CHANGED_BEFORE_MEND = (
    "the file had changed since it was handed out: an earlier attempt whose worker was lost "
    "may already have mended it, and mended_lines counts this attempt's lines only"
)


def _identity(path: bytes) -> Identity:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_ino, status.st_size, status.st_mtime_ns)


def _work(
    op: str, paths: Sequence[bytes], options: Dict[str, Any], identities: Sequence[Identity]
) -> List[cellpost.Result]:
    """The task: the operation on each of its files, in order."""
    function = getattr(cellpost, op)
    # Compared before any of the task's own work, which changes the files.
    changed = [op == "mend" and seen is not None and _identity(path) != seen for path, seen in zip(paths, identities)]
    results = []
    for path, was_changed in zip(paths, changed):
        result = function(path, **options)
        if was_changed:
            result = cellpost._replace(result, note=CHANGED_BEFORE_MEND)
        results.append(result)
    return results


def _output_key(path: bytes, output_dir: bytes) -> Any:
    layout = cellpost._core.layout(path, output_dir)
    if layout["report"] is None:
        return ("path", path)
    return (os.path.realpath(os.path.dirname(layout["report"])), layout["stem"])


def _failed(path: Any, op: str, cause: str) -> cellpost.Result:
    return cellpost.Result(
        file=os.fsdecode(path),
        command=op,
        result=-1,
        status="failed",
        error=cause,
        _keys=("file", "command", "result", "status", "error"),
    )


def _cause(error: BaseException, cancelled: bool, timed_out: bool, timeout: Optional[float]) -> str:
    """Why a task gave no result, in words."""
    if cancelled:
        if timed_out:
            return f"task failed: not done within the timeout of {timeout:g} s (it may still run on its worker)"
        return "task failed: cancelled before it was done (the scheduler was lost or the task was cancelled)"
    if type(error).__name__ == "KilledWorker":
        return f"task failed: its workers died while running it (KilledWorker: {error})"
    return f"task failed: {type(error).__name__}: {error}"


def _usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no CPU affinity on this system
        return os.cpu_count() or 1


def _progress_bar(client: Any, futures: List[Any]) -> Optional[threading.Thread]:
    """distributed's progress bar for the futures: a widget in a notebook, a
    text bar on standard output elsewhere (drawn by a thread, since it
    blocks until the futures are done). It listens to the futures' own
    scheduler, which need not be the default client's."""
    from distributed import progress
    from distributed.utils import is_kernel

    scheduler = client.scheduler.address
    if is_kernel():
        progress(futures, notebook=True, scheduler=scheduler)
        return None
    thread = threading.Thread(
        target=progress, args=(futures,), kwargs={"notebook": False, "scheduler": scheduler}, daemon=True
    )
    thread.start()
    return thread


def run_many(
    paths: Iterable[cellpost.PathLike],
    client: Union[None, str, Any] = None,
    op: str = "run",
    *,
    on_result: Optional[Callable[[cellpost.Result], Any]] = None,
    progress: bool = False,
    timeout: Optional[float] = None,
    **options: Any,
) -> List[cellpost.Result]:
    """Runs ``cellpost.<op>(path, **options)`` for every path on a Dask
    cluster and returns the results in the order of ``paths``.

    ``op`` is "audit", "split", "mend" or "run"; ``options`` are that
    function's keyword arguments (``lite=True``, ``position=4``, ...), except
    ``log``, since console lines stay on the workers. They are checked here,
    before any task, as the function checks them. Without ``threads`` each
    task uses one thread, as a worker's thread is one core.

    ``client`` is a ``distributed.Client``, a scheduler's address (connected
    to for the call), or None: a ``LocalCluster`` of worker processes is
    then started for the call and closed after it, one worker for each CPU
    this process may use, at most one per task. Its workers import the
    calling script again, so a script keeps its work under
    ``if __name__ == "__main__":``.

    ``on_result`` is called on the client with each result as its task
    completes, in the order they complete, so that a caller can keep them
    as they come. ``progress=True`` shows distributed's progress bar.
    ``timeout`` (seconds, for the whole call) gives the files not done by
    then a failed result, and cancels their tasks.

    A result's ``file`` is the path as given, and its ``report``,
    ``segments_dir`` and ``segment_table`` are made from it (and from
    ``output_dir`` as given),
    as the call ``cellpost.<op>(path, ...)`` in this process gives them; a
    relative ``output_dir`` is taken from this process's folder too.
    """
    if op not in _OPERATIONS:
        raise ValueError(f"op must be one of {', '.join(_OPERATIONS)}, not {op!r}")
    if "log" in options:
        raise TypeError("run_many() takes no log: console lines stay on the workers")
    cellpost._check_options(getattr(cellpost, op), options)
    if timeout is not None and not timeout > 0:
        raise ValueError(f"timeout must be a number of seconds above 0, not {timeout!r}")
    paths = list(paths)
    # Joined to the client's folder as they stand: a lexical clean-up of
    # "link/.." would change which file a path names.
    here = os.getcwdb()
    absolute = [os.path.join(here, cellpost._path(path)) for path in paths]
    given_dir = options.get("output_dir")
    output_dir = b""
    for_tasks = options
    if op != "mend" and "threads" not in options:
        # A worker's thread is one core: a task takes no more unless told.
        for_tasks = dict(options, threads=1)
    if given_dir is not None:
        output_dir = os.path.join(here, cellpost._output_dir(given_dir))
        for_tasks = dict(for_tasks, output_dir=output_dir)

    # One task per file; files sharing their outputs share a task.
    groups: Dict[Any, List[int]] = {}
    for index, path in enumerate(absolute):
        groups.setdefault(_output_key(path, output_dir), []).append(index)
    batches = list(groups.values())
    if not batches:
        return []

    if client is None or isinstance(client, str):
        from distributed import Client, LocalCluster

        call = dict(op=op, on_result=on_result, progress=progress, timeout=timeout, **options)
        if isinstance(client, str):
            with Client(client) as connected:
                return run_many(paths, client=connected, **call)
        workers = max(1, min(len(batches), _usable_cpus()))
        with LocalCluster(
            n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=":0"
        ) as cluster:
            with Client(cluster) as local:
                return run_many(paths, client=local, **call)

    from distributed import as_completed

    cluster_client: Any = client
    futures = []
    for batch in batches:
        files = [absolute[i] for i in batch]
        identities = [_identity(path) for path in files] if op == "mend" else [None] * len(files)
        key = f"cellpost-{op}-{uuid.uuid4().hex}"
        futures.append(cluster_client.submit(_work, op, files, for_tasks, identities, key=key, pure=False))
    batch_of = {future.key: batch for future, batch in zip(futures, batches)}

    bar = _progress_bar(cluster_client, futures) if progress else None
    expired = threading.Event()
    timer = None
    if timeout is not None:

        def expire() -> None:
            expired.set()
            cluster_client.cancel([f for f in futures if not f.done()])

        timer = threading.Timer(timeout, expire)
        timer.daemon = True
        timer.start()

    results: List[Optional[cellpost.Result]] = [None] * len(paths)
    try:
        for future in as_completed(futures):
            batch = batch_of[future.key]
            done: List[cellpost.Result] = []
            cause = "task failed: no result for the file"
            try:
                # A result lost with its worker after the task was done is
                # computed again: this waits for it.
                done = future.result()
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as error:  # the task's own, or the cancellation's
                cause = _cause(error, future.cancelled(), expired.is_set(), timeout)
            for position, index in enumerate(batch):
                if position < len(done):
                    result = cellpost._spelled(done[position], paths[index], given_dir)
                else:
                    result = _failed(paths[index], op, cause)
                results[index] = result
                if on_result is not None:
                    on_result(result)
    finally:
        if timer is not None:
            timer.cancel()
        if bar is not None:
            bar.join(timeout=5)
    return results  # type: ignore[return-value]
