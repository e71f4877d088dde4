"""Builds the compiled part of the cellpost package, cellpost._core, with
the project's own CMake build: a release build of the library and the
module alone (no tool, no tests, no MEX files), for the interpreter that
runs the build. The metadata is in pyproject.toml.

Environment: CMAKE (the cmake program), CMAKE_GENERATOR (default Ninja
where it is installed), CMAKE_BUILD_PARALLEL_LEVEL (default: the CPUs this
process may use) and CELLPOST_CMAKE_ARGS (more configure arguments,
separated by spaces).
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    """The version that the CMake project declares, the tool's own."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(cellpost\s+VERSION\s+([0-9.]+)", text)
    if found is None:
        raise RuntimeError("no version in the project's CMakeLists.txt")
    return found.group(1)


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class CMakeExtension(Extension):
    """An extension whose sources CMake knows: none are listed here."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not isinstance(ext, CMakeExtension):
            return super().build_extension(ext)
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building cellpost needs CMake 3.20 or later (Debian: cmake)")
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            cmake,
            "-S", str(ROOT),
            "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCELLPOST_PYTHON=ON",
            "-DCELLPOST_CLI=OFF",
            "-DCELLPOST_TESTS=OFF",
            "-DCELLPOST_BENCHMARKS=OFF",
            "-DCELLPOST_OCTAVE=OFF",
            "-DCELLPOST_MATLAB=OFF",
            "-DCELLPOST_FUZZ=OFF",
            "-DCELLPOST_INSTALL=OFF",
        ]
        if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        configure += os.environ.get("CELLPOST_CMAKE_ARGS", "").split()
        subprocess.run(configure, check=True)

        command = [cmake, "--build", str(build), "--target", ext.target]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            command += ["--parallel", str(usable_cpus())]
        subprocess.run(command, check=True)

        name = ext.name.split(".")[-1] + sysconfig.get_config_var("EXT_SUFFIX")
        built = build / "python" / "cellpost" / name
        if not built.is_file():
            raise RuntimeError(
                f"the CMake build made no {name}: it needs Python's headers and pybind11 "
                "(Debian: python3-dev pybind11-dev)"
            )
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("cellpost._core", target="cellpost_python")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
