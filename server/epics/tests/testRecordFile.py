# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The record file of tessavo-server-epics, tessavoServer.db in the deployment, which it writes at every start for
EPICS engineers: in EPICS's database format, the records that the IOC shell's dbl lists and no others, iocStats' health
records among them (where the server has iocStats), every field as Channel Access reads it from the record it
serves, every alias served; a start with another configuration writes the file anew."""

import math
import re
import subprocess

import pytest

import epicsdeployment as h

RECORD = re.compile(r'^g?record\(\s*(\w+)\s*,\s*"([^"]+)"\s*\)\s*\{(.*?)^\}', re.M | re.S)
FIELD = re.compile(r'field\(\s*(\w+)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)')
ALIAS = re.compile(r'alias\(\s*"([^"]+)"\s*\)')
TOP_ALIAS = re.compile(r'^alias\(\s*"([^"]+)"\s*,\s*"([^"]+)"\s*\)', re.M)
# Channel Access's strings hold 39 characters; a longer field is read whole as PV.FIELD$.
CA_STRING = 39


def read_record_file(d):
    """The records of the deployment's file, {name: (type, {field: value})}, and its aliases, {alias: record}, which
    dbl lists with the records."""
    with open(d.file("tessavoServer.db")) as f:
        text = f.read()
    records, aliases = {}, {}
    for kind, name, body in RECORD.findall(text):
        records[name] = (kind, {field: re.sub(r"\\(.)", r"\1", value) for field, value in FIELD.findall(body)})
        aliases.update({alias: name for alias in ALIAS.findall(body)})
    aliases.update({alias: name for name, alias in TOP_ALIAS.findall(text)})
    return text, records, aliases


def unescaped(text):
    """A text as caget prints it, with its escapes (\\', \\xHH) undone."""
    return re.sub(r"\\(x[0-9a-fA-F]{2}|.)", lambda m: chr(int(m.group(1)[1:], 16)) if len(m.group(1)) == 3 else
                  {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def ca_fields(d, pvs):
    """What Channel Access reads of each "RECORD.FIELD", as caget prints it; a text cut to its 39 characters again
    whole."""
    def read(names, long_strings=False):
        out = h.run(d, [h.tool("caget"), "-w", h.CLIENT_WAIT, "-g17"] + (["-S"] if long_strings else []) +
                    [n + "$" if long_strings else n for n in names]).stdout
        values = {}
        for line in out.splitlines():
            name, _, value = line.partition(" ")
            values[name.removesuffix("$")] = unescaped(value.lstrip())
        return values
    values = read(pvs)
    values.update(read([pv for pv, value in values.items() if len(value) >= CA_STRING], long_strings=True))
    return values


def same(served, written):
    """Whether a field as served is the file's: the same number, or the same text; a link to the same record, with the
    file's flags (a forward link shows none, others add their defaults, NPP NMS)."""
    served = served.rstrip()
    try:
        return float(served) == float(written) or (math.isnan(float(served)) and math.isnan(float(written)))
    except ValueError:
        pass
    if served == written:
        return True
    served, written = served.split(), written.split()
    return bool(served) and bool(written) and served[0] == written[0] and \
        (len(served) == 1 or set(written[1:]) <= set(served[1:]))


@pytest.fixture(scope="module")
def served():
    d = h.Deployment()
    shell = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    server = d.start(["--shell"], stdin=shell.stdout)
    shell.stdin.write(b"dbl\necho dbl-listed\n")
    shell.stdin.flush()
    output = h.wait_for("the record list", lambda: "\ndbl-listed" in server.output() and server.output())
    listed = output[output.index("epics> dbl\n"):output.index("\ndbl-listed")].splitlines()[1:-1]
    yield d, set(listed)
    shell.stdin.close()
    assert server.wait_for_exit() == 0, server.output()
    shell.wait()


def test_the_file_holds_the_records_that_serve(served):
    d, listed = served
    text, records, aliases = read_record_file(d)
    assert text.startswith("# The records that tessavo-server-epics serves in this deployment")
    assert set(records) | set(aliases) == listed
    assert d.pv("cavity1/scale") in records and d.pv("Devices/board/holdsTables") in records
    if d.prefix + "IOC:HEARTBEAT" in listed:
        assert records[d.prefix + "IOC:SYSRESET"][1]["SNAM"] == "tessavoRestart"
        assert aliases[d.prefix + "IOC:LOAD"] == d.prefix + "IOC:IOC_CPU_LOAD"


def test_every_field_is_what_serves(served):
    d, _ = served
    _, records, aliases = read_record_file(d)
    pvs = {f"{name}.RTYP": kind for name, (kind, _) in records.items()}
    pvs.update({f"{name}.{field}": value for name, (_, fields) in records.items() for field, value in fields.items()})
    pvs.update({f"{alias}.NAME": name for alias, name in aliases.items()})
    read = ca_fields(d, list(pvs))
    differ = {pv: (read.get(pv), written) for pv, written in pvs.items() if not same(read.get(pv, ""), written)}
    assert not differ


def test_the_next_start_writes_it_anew():
    d = h.Deployment(prefix="LLRF:FIRST:")
    assert d.start().stop() == 0
    d.prefix = "LLRF:NEXT:"
    d.set_config_entry("pvPrefix", d.prefix)
    server = d.start()
    try:
        _, records, _ = read_record_file(d)
        assert records and all(name.startswith("LLRF:NEXT:") for name in records)
    finally:
        assert server.stop() == 0, server.output()
