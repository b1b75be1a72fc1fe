#!/usr/bin/env python3
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""End-to-end tests of the tessavo tool: known answers, the wording of special results, exit codes, and the SVG.

Usage: testTool.py --tool PATH [unittest arguments, e.g. a test class name]
The deployment tests take the server's example deployment from this source tree.
"""
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOOL = None
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "example")
SVG = "{http://www.w3.org/2000/svg}"


def run(*args):
    """Runs the tool; returns (exit code, stdout, stderr)."""
    done = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def ok(*args):
    code, out, err = run(*args)
    if code != 0:
        raise AssertionError(f"tessavo {' '.join(args)} exited {code}: {err}")
    return out


def csv_row(*args):
    """The one data row of a CSV answer, as a list of fields."""
    lines = ok(*args, "--csv").splitlines()
    assert len(lines) == 2, lines
    return lines[1].split(",")


def as_float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


class Time(unittest.TestCase):
    def test_known_answer_both_directions(self):
        for args in (["1@0", "1@90"], ["1@90", "1@0"]):
            with self.subTest(args=args):
                (value,) = csv_row("time", "--radius", "2", *args)
                self.assertAlmostEqual(float(value), math.sqrt(2) / 2, delta=1e-15)

    def test_formats(self):
        self.assertEqual(ok("time", "--radius", "2", "1@0", "1@90"), "transition time: 0.7071067812\n")
        self.assertEqual(json.loads(ok("time", "--radius", "1", "1@0", "1@0", "--json")), {"time": 0.0})

    def test_phases_and_signs_as_written(self):
        # '+' signs, exponents and a negative amplitude after "--".
        self.assertEqual(ok("time", "--radius", "+1", "--csv", "--", "-1@0", "1e0@+0"), "time\n2\n")


class AmplitudeRange(unittest.TestCase):
    def test_known_answers(self):
        cases = [
            # (arguments, lower, upper)
            (["--time", "0.5", "1@0", "1@0"], "0.5", "1.5"),
            (["--time", "0.5", "7@0", "1@0"], "0.5", "1.5"),  # the amplitude asked about is not used
            (["--time", "0.5", "2@0", "1@0"], "0.5", "1.5"),
            (["--time", "0.5", "2@0", "1@0", "--second"], "1.5", "2.5"),
            (["--time", "0.5", "1@90", "1@0"], "nan", "nan"),
        ]
        for args, lower, upper in cases:
            with self.subTest(args=args):
                self.assertEqual(csv_row("amplitude-range", "--radius", "1", *args), [
                                 "second" if "--second" in args else "first", lower, upper])

    def test_text_and_json(self):
        base = ["amplitude-range", "--radius", "1", "--time", "0.5"]
        self.assertEqual(ok(*base, "1@0", "1@0"), "amplitude range of the first setpoint at phase 0: 0.5 to 1.5\n")
        self.assertEqual(ok(*base, "1@90", "1@0"), "no admissible amplitude for the first setpoint at phase 90\n")
        self.assertEqual(json.loads(ok(*base, "1@90", "1@0", "--json")),
                         {"setpoint": "first", "lower": None, "upper": None, "admissible": False})


class PhaseRange(unittest.TestCase):
    base = ["phase-range", "--radius", "1"]

    def test_arc(self):
        theta = math.degrees(math.acos(7 / 8))
        _, start, end = csv_row(*self.base, "--time", "0.5", "1@0", "1@0")
        self.assertAlmostEqual(float(start), -theta, delta=1e-12)
        self.assertAlmostEqual(float(end), theta, delta=1e-12)
        self.assertEqual(ok(*self.base, "--time", "0.5", "1@0", "1@0"),
                         "phase range of the first setpoint at amplitude 1: -28.95502437 to 28.95502437 degrees\n")
        # An arc across 180 starts above its end.
        self.assertIn("141.0449756 to -161.0449756 degrees (increasing phase, through 180)",
                      ok(*self.base, "--time", "0.5", "1@0", "1@170"))

    def test_every_phase(self):
        self.assertEqual(csv_row(*self.base, "--time", "3", "1@0", "1@0"), ["first", "-180", "180"])
        self.assertEqual(ok(*self.base, "--time", "3", "1@0", "1@0"),
                         "every phase is admissible for the first setpoint at amplitude 1\n")
        answer = json.loads(ok(*self.base, "--time", "3", "1@0", "1@0", "--json"))
        self.assertEqual((answer["start"], answer["end"], answer["everyPhase"]), (-180, 180, True))

    def test_none(self):
        self.assertEqual(csv_row(*self.base, "--time", "0.5", "1@0", "3@0"), ["first", "nan", "nan"])
        self.assertEqual(ok(*self.base, "--time", "0.5", "1@0", "3@0"),
                         "no admissible phase for the first setpoint at amplitude 1\n")
        # The same pair asked the other way round: the second setpoint's circle (3) misses the disc around 1@0.
        self.assertEqual(ok(*self.base, "--time", "0.5", "1@0", "3@0", "--second"),
                         "no admissible phase for the second setpoint at amplitude 3\n")


class Tables(unittest.TestCase):
    def test_quarter_turns(self):
        lines = ok("tables", "--length", "4", "--step", "90", "--scale", "1", "--angle", "0", "--csv").splitlines()
        self.assertEqual(lines[0], "instance,index,cosineTable,sineTable,scale/total,angle/total,errorMessage")
        rows = [line.split(",") for line in lines[1:]]
        self.assertEqual([r[:2] for r in rows], [["rotation1", str(i)] for i in range(4)])
        expected_cosine = [1, 6.123234e-17, -1, -1.8369702e-16]
        expected_sine = [0, 1, 1.2246469e-16, -1]
        for row, cosine, sine in zip(rows, expected_cosine, expected_sine):
            with self.subTest(row=row):
                self.assertAlmostEqual(float(row[2]), cosine, delta=abs(cosine) * 1e-6)
                self.assertAlmostEqual(float(row[3]), sine, delta=abs(sine) * 1e-6)
                self.assertEqual(row[4:], ["1", "0", ""])
        # The tiny elements are floats, printed with enough digits to read back exactly.
        self.assertEqual(as_float32(float(rows[1][2])), as_float32(math.cos(math.pi / 2)))

    def test_instances_share_common_calibration(self):
        answer = json.loads(ok("tables", "--length", "2", "--step", "45", "--scale", "2", "0.5", "--angle", "10", "-20",
                               "--instances", "2", "--common-scale", "1.5", "--common-angle", "30", "--json"))
        self.assertEqual(answer["commonCalibration"], {"scale": 1.5, "angle": 30})
        totals = [(i["name"], i["scale/total"], i["angle/total"], len(i["cosineTable"]), len(i["sineTable"]))
                  for i in answer["instances"]]
        self.assertEqual(totals, [("rotation1", 3, 40, 2, 2), ("rotation2", 0.75, 10, 2, 2)])
        # Element 0 is taken at minus the combined angle.
        first = answer["instances"][0]
        self.assertAlmostEqual(first["cosineTable"][0], 3 * math.cos(math.radians(-40)), delta=1e-6)
        self.assertAlmostEqual(first["sineTable"][0], 3 * math.sin(math.radians(-40)), delta=1e-6)

    def test_answers_do_not_depend_on_the_working_directory(self):
        # An application of the framework reads "<name>-config.xml" from the working directory, and says on standard
        # output when there is none. The tool's answer is the same in a directory that holds such a file, and neither
        # stream carries the notice. A relative output path still names a file in the working directory.
        args = ("tables", "--length", "3", "--step", "120", "--scale", "2", "--angle", "10", "--json")
        code, clean, err = run(*args)
        self.assertEqual(code, 0, err)
        self.assertEqual(list(json.loads(clean)), ["commonCalibration", "instances"])
        self.assertNotIn("configuration", err)
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "tessavo-config.xml"), "w") as config:
                config.write('<configuration><module name="rotation1"><variable name="scale" type="double" '
                             'value="5"/></module><variable name="tableLength" type="uint32" value="7"/>'
                             '</configuration>\n')
            done = subprocess.run([TOOL, *args, "--svg", "tables.svg"], capture_output=True, text=True, timeout=60,
                                  cwd=directory)
            self.assertEqual((done.returncode, done.stdout), (0, clean), done.stderr)
            self.assertNotIn("configuration", done.stderr)
            self.assertTrue(os.path.isfile(os.path.join(directory, "tables.svg")))
            self.assertEqual(sorted(os.listdir(directory)), ["tables.svg", "tessavo-config.xml"])

    def test_rejected_scales(self):
        message = "Scaling must be a positive number."
        out = ok("tables", "--length", "2", "--step", "90", "--scale", "0", "--angle", "0")
        self.assertIn("-> scale/total 1, angle/total 0 deg\nerrorMessage: " + message + "\n", out)
        # A rejected common scale is reported by every instance that shares it.
        answer = json.loads(ok("tables", "--length", "2", "--step", "90", "--scale", "2", "3", "--angle", "0",
                               "--instances", "2", "--common-scale", "-1", "--json"))
        self.assertEqual([(i["scale/total"], i["errorMessage"]) for i in answer["instances"]],
                         [(2, message), (3, message)])
        valid = json.loads(ok("tables", "--length", "1", "--step", "0", "--scale", "1", "--angle", "0", "--json"))
        self.assertEqual(valid["instances"][0]["errorMessage"], "")


class BadInput(unittest.TestCase):
    def test_errors(self):
        time = ["time", "--radius", "1"]
        tables = ["tables", "--length", "2", "--step", "90", "--angle", "0"]
        cases = [
            # (arguments, exit code, first line of stderr)
            ([], 2, "tessavo: A subcommand is required"),
            (["frobnicate"], 2, "tessavo: unknown subcommand 'frobnicate'"),
            ([*time, "1.2x@3", "1@0"], 2,
             "tessavo time: FROM: '1.2x@3' is not a setpoint; write AMPLITUDE@PHASE, for example 1.2@-30"),
            ([*time, "1@0@0", "1@0"], 2,
             "tessavo time: FROM: '1@0@0' is not a setpoint; write AMPLITUDE@PHASE, for example 1.2@-30"),
            ([*time, "1@0", "1"], 2,
             "tessavo time: TO: '1' is not a setpoint; write AMPLITUDE@PHASE, for example 1.2@-30"),
            ([*time, "1@0"], 2, "tessavo time: TO is required"),
            (["time", "1@0", "1@0"], 2, "tessavo time: --radius is required"),
            (["time", "--radius", "abc", "1@0", "1@0"], 2, "tessavo time: --radius: 'abc' is not a finite number"),
            (["time", "--radius", "nan", "1@0", "1@0"], 2, "tessavo time: --radius: 'nan' is not a finite number"),
            (["amplitude-range", "--radius", "1", "1@0", "1@0"], 2, "tessavo amplitude-range: --time is required"),
            (["phase-range", "--radius", "1", "--time", "1e999", "1@0", "1@0"], 2,
             "tessavo phase-range: --time: '1e999' is not a finite number"),
            ([*time, "--csv", "--json", "1@0", "1@0"], 2, "tessavo time: --csv excludes --json"),
            (["tables", "--length", "0", "--step", "90", "--scale", "1", "--angle", "0"], 2,
             "tessavo tables: --length: Value 0 not in range 1 to 1048576"),
            ([*tables, "--scale", "1", "2", "3", "--instances", "2"], 2,
             "tessavo tables: --scale: 3 values given; give one for all instances or one per instance (2)"),
            # The library's own check of the radius.
            (["time", "--radius", "0", "1@0", "1@0"], 1,
             "tessavo: MultiFlattop parameters out of range: 'radius' must be larger than 0"),
            (["phase-range", "--radius", "-1", "--time", "1", "1@0", "1@0", "--second"], 1,
             "tessavo: MultiFlattop parameters out of range: 'radius' must be larger than 0"),
        ]
        for args, code, first_line in cases:
            with self.subTest(args=args):
                actual_code, out, err = run(*args)
                self.assertEqual(actual_code, code)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(lines[0], first_line)
                if code == 2:
                    command = first_line.split(":")[0]
                    self.assertTrue(lines[1].startswith("Usage: " + command + " "), lines[1])

    def test_help_on_every_level(self):
        for command in ([], ["time"], ["amplitude-range"], ["phase-range"], ["tables"]):
            with self.subTest(command=command):
                code, out, _ = run(*command, "--help")
                self.assertEqual(code, 0)
                self.assertIn("Usage: tessavo " + (command[0] + " " if command else ""), out)


class Svg(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def draw(self, *args):
        path = os.path.join(self.dir.name, "picture.svg")
        ok(*args, "--svg", path)
        return ET.parse(path).getroot()

    @staticmethod
    def origin(root):
        axes = root.findall(f".//{SVG}line[@class='axis']")
        horizontal = next(a for a in axes if a.get("y1") == a.get("y2"))
        vertical = next(a for a in axes if a.get("x1") == a.get("x2"))
        return float(vertical.get("x1")), float(horizontal.get("y1"))

    @staticmethod
    def labels(root):
        return [t.text for t in root.iter(f"{SVG}text")]

    def test_amplitude_segment(self):
        root = self.draw("amplitude-range", "--radius", "1", "--time", "0.5", "1@0", "1@0")
        self.assertIn("Re", self.labels(root))
        self.assertIn("Im", self.labels(root))
        segment = root.find(f".//*[@id='admissible']")
        self.assertEqual(segment.tag, f"{SVG}line")
        ox, oy = self.origin(root)
        near, far = sorted(math.hypot(float(segment.get("x" + i)) - ox, float(segment.get("y" + i)) - oy)
                           for i in "12")
        self.assertAlmostEqual(far / near, 3, delta=0.02)  # from 0.5 to 1.5 on the positive real axis
        self.assertAlmostEqual(float(segment.get("y1")), oy, delta=0.01)
        self.assertGreater(float(segment.get("x1")), ox)

    def test_phase_arc_runs_counter_clockwise(self):
        root = self.draw("phase-range", "--radius", "1", "--time", "0.5", "1@0", "1@20")
        arc = root.find(f".//*[@id='admissible']")
        self.assertEqual(arc.tag, f"{SVG}path")
        move, x0, y0, a, rx, ry, rotation, large, sweep, x1, y1 = arc.get("d").split()
        self.assertEqual((move, a, large, sweep), ("M", "A", "0", "0"))
        ox, oy = self.origin(root)
        theta = math.degrees(math.acos(7 / 8))
        # Screen y points down: the phase of a point is atan2(oy - y, x - ox).
        start = math.degrees(math.atan2(oy - float(y0), float(x0) - ox))
        end = math.degrees(math.atan2(oy - float(y1), float(x1) - ox))
        self.assertAlmostEqual(start, 20 - theta, delta=0.1)
        self.assertAlmostEqual(end, 20 + theta, delta=0.1)

    def test_every_phase_and_none(self):
        root = self.draw("phase-range", "--radius", "1", "--time", "3", "1@0", "1@0")
        self.assertEqual(root.find(f".//*[@id='admissible']").tag, f"{SVG}circle")
        self.assertIn("every phase is admissible", self.labels(root))
        root = self.draw("amplitude-range", "--radius", "1", "--time", "0.5", "1@90", "1@0")
        self.assertIsNone(root.find(f".//*[@id='admissible']"))
        self.assertIn("no admissible amplitude", self.labels(root))

    def test_tables(self):
        root = self.draw("tables", "--length", "8", "--step", "45", "--scale", "1", "--angle", "0", "--instances", "2")
        for series in ("cosineTable-rotation1", "sineTable-rotation1", "cosineTable-rotation2", "sineTable-rotation2"):
            with self.subTest(series=series):
                group = root.find(f".//*[@id='{series}']")
                self.assertEqual(len(group.find(f"{SVG}path").get("d").split("L")), 8)
        self.assertIn("element index", self.labels(root))

    def test_unwritable_file(self):
        code, out, err = run("phase-range", "--radius", "1", "--time", "1", "1@0", "1@0", "--svg",
                             os.path.join(self.dir.name, "missing", "picture.svg"))
        self.assertEqual((code, out), (1, ""))
        self.assertIn("cannot write", err)


class Deployment(unittest.TestCase):
    """The generated deployment: the example's files with the rotations' configuration and board maps."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, *parts):
        return os.path.join(self.dir.name, *parts)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def generate(self, *args):
        return ok("deployment", "--example", EXAMPLE, *args)

    @staticmethod
    def read(*parts):
        with open(os.path.join(*parts)) as f:
            return f.read()

    def rotations(self, deployment):
        """The configuration's rotations as {name: {entry: value}}."""
        root = ET.parse(os.path.join(deployment, "tessavoServer-config.xml")).getroot()
        module = root.find("module[@name='Rotations']")
        return {m.get("name"): {v.get("name"): v.get("value") for v in m} for m in module}

    def registers(self, deployment):
        """The register map's lines as {name: (elements, address, bytes, format)}."""
        registers = {}
        for line in self.read(deployment, "board.map").splitlines():
            if line.strip() and not line.startswith("#"):
                name, elements, address, size, *fmt = line.split()
                registers[name] = (int(elements), int(address), int(size), fmt)
        return registers

    def redirections(self, deployment):
        """The logical name map as {(module, variable): (device, register)}."""
        root = ET.parse(os.path.join(deployment, "board.xlmap")).getroot()
        return {(m.get("name"), r.get("name")): (r.findtext("targetDevice"), r.findtext("targetRegister"))
                for m in root.findall("module") for r in m.findall("redirectedRegister")}

    def test_count_gives_consistent_files(self):
        target = self.path("station")
        self.generate("--count", "3", "--name", "probe", "--length", "1024", "--step", "0.3515625", target)
        rotations = self.rotations(target)
        self.assertEqual(list(rotations), ["probe1", "probe2", "probe3"])
        self.assertEqual(rotations["probe2"], {
            "tableLength": "1024", "phaseStep": "0.3515625", "sineFactor": "1", "useCommonCalibration": "true",
            "initialScale": "1", "initialAngle": "0", "maximumScale": "1.9999847412109375"})
        registers = self.registers(target)
        # Two registers per rotation, back to back, in the example's fixed-point format.
        address = 0
        for name in ("PROBE1_COSINE", "PROBE1_SINE", "PROBE2_COSINE", "PROBE2_SINE", "PROBE3_COSINE", "PROBE3_SINE"):
            with self.subTest(register=name):
                self.assertEqual(registers[f"ROTATION.{name}"], (1024, address, 4096, ["0", "18", "16", "1"]))
                address += 4096
        self.assertEqual(len(registers), 6)
        redirections = self.redirections(target)
        self.assertEqual(len(redirections), 6)
        for (module, variable), (device, register) in redirections.items():
            with self.subTest(module=module, variable=variable):
                self.assertEqual(device, "boardRaw")
                self.assertEqual(register, f"ROTATION.{module.upper()}_{variable[:-5].upper()}")
        # Everything else is the example's, down to the other modules of the configuration.
        for name in os.listdir(EXAMPLE):
            if name not in ("tessavoServer-config.xml", "board.map", "board.xlmap"):
                with self.subTest(file=name):
                    self.assertEqual(self.read(target, name), self.read(EXAMPLE, name))
        config = self.read(target, "tessavoServer-config.xml")
        example = self.read(EXAMPLE, "tessavoServer-config.xml")
        self.assertEqual(config[config.index("</module>\n  </module>") + 21:],
                         example[example.index("</module>\n  </module>") + 21:])

    def test_the_example_itself_comes_back(self):
        # The example's two rotations, as a list: the same board files.
        rotations = self.write("rotations.csv", "# name,tableLength,phaseStep,sineFactor\n"
                               "cavity1,16,22.5,1\n\n  cavity2 , 16 , 22.5 , 1 , true , 1 , 0\n")
        target = self.path("again")
        self.generate("--rotations", rotations, target)
        for name in ("board.map", "board.xlmap"):
            with self.subTest(file=name):
                self.assertEqual(self.read(target, name), self.read(EXAMPLE, name))
        self.assertEqual(self.rotations(target), self.rotations(EXAMPLE))

    def test_list_columns_and_exact_numbers(self):
        rotations = self.write("rotations.csv", "a,3,0.1,-0.5,false,1e-7,-179.99999999999997\nb,4,1,+2.5e0\n")
        target = self.path("exact")
        self.generate("--rotations", rotations, target)
        # The largest combined scale whose tables the example's 18-bit registers with 16 fractional bits hold:
        # (2^17 - 1) / 2^16 for the cosine table, and that over a sine factor above 1 for the sine table.
        self.assertEqual(self.rotations(target), {
            "a": {"tableLength": "3", "phaseStep": "0.1", "sineFactor": "-0.5", "useCommonCalibration": "false",
                  "initialScale": "1e-07", "initialAngle": "-179.99999999999997",
                  "maximumScale": "1.9999847412109375"},
            "b": {"tableLength": "4", "phaseStep": "1", "sineFactor": "2.5", "useCommonCalibration": "true",
                  "initialScale": "1", "initialAngle": "0", "maximumScale": repr(1.9999847412109375 / 2.5)}})
        root = ET.parse(os.path.join(target, "tessavoServer-config.xml")).getroot()
        common = {v.get("name"): v.get("value") for v in root.find("module[@name='CommonCalibration']")}
        self.assertEqual(common["maximumScale"], repr(1.9999847412109375 / 2.5), "the rotations that use it")

    def test_refusals(self):
        cases = [
            # (rotation list, exit code, what the message says)
            ("", 2, "at least one rotation"),
            ("a,16,1\n", 2, "rotations.csv:1: expected name,tableLength"),
            ("# comment\na,0,1,1\n", 2, "rotations.csv:2: rotation 'a': entry 'tableLength': value '0'"),
            ("a,16,nan,1\n", 2, "entry 'phaseStep': value 'nan' is not a finite decimal number"),
            ("a,16,1,1,yes\n", 2, "entry 'useCommonCalibration': value 'yes'"),
            ("a,16,1,1,true,0\n", 2, "entry 'initialScale': value '0' is not a positive finite"),
            ("a-b,16,1,1\n", 2, "letters, digits and underscores"),
            ("cav,16,1,1\nCAV,16,1,1\n", 2, "rotations.csv:2: rotation 'CAV': its registers would have the names of "
                                           "rotation 'cav' of line 1"),
            ("a b,16,1,1\n", 2, "rotations.csv:1: rotation 'a b': the name may only hold letters"),
            ("a/b,16,1,1\n", 2, "rotations.csv:1: rotation 'a/b': the name may only hold letters"),
            ("cavit\u00e9,16,1,1\n", 2, "rotations.csv:1: rotation 'cavit\u00e9': the name may only hold letters"),
            ("a,16777217,1,1\n", 2, "entry 'tableLength': value '16777217' is not a whole number from 1 to 16777216"),
        ]
        for text, code, message in cases:
            with self.subTest(rotations=text):
                rotations = self.write("rotations.csv", text)
                target = self.path("refused")
                result = run("deployment", "--example", EXAMPLE, "--rotations", rotations, target)
                self.assertEqual(result[0], code, result)
                self.assertIn(message, result[2])
                self.assertFalse(os.path.exists(target))

    def test_an_existing_deployment_is_not_overwritten(self):
        target = self.path("taken")
        os.mkdir(target)
        self.write(os.path.join("taken", "tessavoServer.persist"), "the operator's settings")
        code, out, err = run("deployment", "--example", EXAMPLE, "--count", "1", target)
        self.assertEqual((code, out), (2, ""))
        self.assertIn("not empty", err)
        self.assertEqual(os.listdir(target), ["tessavoServer.persist"])

    def test_options_that_do_not_go_together(self):
        rotations = self.write("rotations.csv", "a,16,1,1\n")
        for args in (["--count", "2", "--rotations", rotations], ["--rotations", rotations, "--length", "8"], []):
            with self.subTest(args=args):
                code, _, err = run("deployment", "--example", EXAMPLE, *args, self.path("x"))
                self.assertEqual(code, 2, err)
                self.assertIn("Usage: tessavo deployment", err)


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "--tool":
        sys.exit(__doc__)
    TOOL = sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
