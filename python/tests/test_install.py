# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""An installed module imports with nothing but PYTHONPATH set, also after its prefix has moved, and loads the
libTessavo of its own prefix."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import built

BINARY_DIR = built("TESSAVO_BINARY_DIR")
PACKAGE_DIR = built("TESSAVO_INSTALL_PYTHONDIR")  # relative to the prefix

# Prints where the module and libTessavo were loaded from, after a calculation.
CHECK = """
import tessavo
assert tessavo.MultiFlattopLimits(2).computeTransitionTime(tessavo.Setpoint(1, 0), tessavo.Setpoint(1, 90)) > 0.7
print(tessavo.__file__)
print(*{line.split()[-1] for line in open("/proc/self/maps") if "libTessavo" in line})
"""


def import_installed(prefix):
    """Runs CHECK with only PYTHONPATH in the environment; returns (module file, libTessavo file)."""
    # Run elsewhere: `python -c` puts the working directory first on sys.path.
    done = subprocess.run([sys.executable, "-c", CHECK], env={"PYTHONPATH": str(prefix / PACKAGE_DIR)},
                          cwd=prefix.parent, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    module, library = done.stdout.splitlines()
    return Path(module), Path(library)


@pytest.mark.skipif(BINARY_DIR is None, reason="needs the build tree (TESSAVO_BINARY_DIR), which CTest passes")
def test_installed_module_runs_where_it_lands(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BINARY_DIR, "--prefix", prefix], check=True, capture_output=True,
                   timeout=300)
    assert (prefix / PACKAGE_DIR / "tessavo.pyi").is_file()
    for where in (prefix, tmp_path / "moved"):
        if where != prefix:
            os.rename(prefix, where)
        module, library = import_installed(where)
        assert module.parent == where / PACKAGE_DIR
        assert library.is_relative_to(where)
