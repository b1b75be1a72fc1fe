# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What every server refuses before anything of it runs, whatever its control system: a deployment that another
process holds, a settings file that the framework cannot read, a deployment directory in which no setting could be kept,
a module of the configuration that no server knows. Each refusal ends the program with status 1 and one message that names the file and the problem, and
leaves everything as it was: no board in its /dev/shm, and the deployment directory with the same files, the settings
file unchanged.

CTest runs this once per server of the build (TESSAVO_SERVER_PROGRAM); a control system whose server checks files of
its own before the settings file adds them with its tests' completeDeployment.sh (TESSAVO_COMPLETE_DEPLOYMENT). Each
server runs in a network of its own, where every port is free."""

import fcntl
import os
import subprocess

import pytest

from serverdeployment import CONFIG_FILE, PERSIST_FILE, Deployment, ServerProgram, from_environment, settings_text

PROGRAM = from_environment("TESSAVO_SERVER_PROGRAM")
NAME = os.path.basename(PROGRAM)

# A settings file as the servers write it, which a case damages or keeps.
SETTINGS = settings_text({"/cavity1/scale": ("float64", ["1.5"]), "/cavity1/angle": ("float64", ["28.11"])}).encode()


def deployment():
    d = Deployment()
    completion = os.environ.get("TESSAVO_COMPLETE_DEPLOYMENT")
    if completion:
        subprocess.run(["bash", completion, d.dir], check=True, capture_output=True)
    return d


def files(d):
    """Every file of the deployment directory with its content."""
    found = {}
    for directory, _, names in os.walk(d.dir):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, d.dir)] = f.read()
    return found


def assert_refused(d, message, **options):
    """Runs the server, which must refuse with this message alone and leave nothing behind."""
    before = files(d)
    server = ServerProgram(d, PROGRAM, private_shared_memory=True, private_network=True, **options)
    status = server.wait_for_exit(30)
    output = server.output()
    assert status == 1, output
    lines = output.splitlines()
    assert len(lines) == 2 and lines[0].startswith(f"{NAME}: {message}"), output
    assert lines[1] == "left in /dev/shm:", output
    assert files(d) == before, "the deployment directory changed"
    return lines[0]


def test_a_deployment_that_another_process_holds_is_refused_naming_it():
    d = deployment()
    # As a server holds it: a lock of the directory.
    holder = os.open(d.dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with open("/proc/self/cmdline", "rb") as f:
            program = os.path.basename(f.read().split(b"\0")[0].decode())
        assert_refused(d, f"{os.path.realpath(d.dir)}: {program} (process {os.getpid()}) serves this deployment "
                          "already; a second server would write over its settings")
    finally:
        os.close(holder)


DAMAGED = [
    ("empty", b"", "is not a settings file: it is empty"),
    ("cut short", SETTINGS[:len(SETTINGS) * 2 // 3], "is not a settings file: not well-formed XML: "),
    ("garbage", b"\x00\x9c\xffPK\x03\x04 not a settings file\n", "is not a settings file: not well-formed XML: "),
    # The framework's reader crashes on these.
    ("without attributes", b'<PersistentData>\n  <variable>\n    <val/>\n  </variable>\n</PersistentData>\n',
     'line 2: each entry is <variable name="PATH" type="TYPE">, not <variable> without its name and type'),
]


@pytest.mark.parametrize("text, problem", [case[1:] for case in DAMAGED], ids=[case[0] for case in DAMAGED])
def test_a_settings_file_that_the_framework_cannot_read_is_refused(text, problem):
    d = deployment()
    with open(d.file(PERSIST_FILE), "wb") as f:
        f.write(text)
    assert_refused(d, f"{PERSIST_FILE}: {problem}")


def test_a_deployment_directory_in_which_no_setting_could_be_kept_is_refused():
    d = deployment()
    with open(d.file(PERSIST_FILE), "wb") as f:
        f.write(SETTINGS)
    assert_refused(d, f"{PERSIST_FILE}.new: cannot be written, so no setting could be kept: Read-only file system",
                   read_only_directory=True)


def test_a_module_that_no_server_knows_is_refused_with_the_known_ones():
    d = deployment()
    d.edit(CONFIG_FILE, lambda text: text.replace('<module name="Device">', '<module name="DeviceX">'))
    refusal = assert_refused(d, f"{CONFIG_FILE}: module 'DeviceX': no server knows it; the modules are ")
    known = refusal.rpartition("the modules are ")[2].split(", ")
    # The shared ones, and one of each control system's (at least this server's).
    assert {"Rotations", "CommonCalibration", "Device"} <= set(known) and len(known) > 3, refusal
