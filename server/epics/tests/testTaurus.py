# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""An operator's view of tessavo-server-epics: a Taurus form (Debian's python3-taurus, its EPICS scheme on pyepics)
under Xvfb loads every variable it is given, with the values, units and alarms that Channel Access serves. With
TESSAVO_TAURUS_PICTURE set to a file name it saves the form there as a picture (docs/server-epics-taurus.png)."""

import os
import time

import pytest

import epicsdeployment as h

taurus = pytest.importorskip("taurus")

VARIABLES = [h.COMMON_SCALE, h.COMMON_ANGLE, "cavity1/scale", "cavity1/angle", "cavity1/scale/total",
             "cavity1/angle/total", "cavity1/errorMessage", "Devices/board/holdsTables"]


def test_a_taurus_form_shows_the_rotation():
    d = h.Deployment()
    server = d.start()
    os.environ.update(h.client_environment([d.ca_port]))
    from taurus.core.taurusbasetypes import AttrQuality  # noqa: PLC0415 - after the environment is set
    from taurus.qt.qtgui.application import TaurusApplication  # noqa: PLC0415
    from taurus.qt.qtgui.panel import TaurusForm  # noqa: PLC0415

    try:
        for path, value in ((h.COMMON_SCALE, 1.5), ("cavity1/scale", 1.5), ("cavity1/angle", 30.0)):
            assert h.caput(d, d.pv(path), value).returncode == 0
        h.wait_for("the totals", lambda: h.caget(d, d.pv("cavity1/scale/total")) == 2.25)

        application = TaurusApplication([], cmd_line_parser=None)
        models = ["ca:" + d.pv(path) for path in VARIABLES]
        # Taurus's EPICS scheme knows a variable's type only from its first value, and a form leaves out what it
        # does not know yet.
        attributes = {model: taurus.Attribute(model) for model in models}
        for attribute in attributes.values():
            attribute.read(cache=False)
        form = TaurusForm()
        form.setModel(models)
        form.resize(900, 420)
        form.show()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            application.processEvents()
            time.sleep(0.02)

        assert len(form.getItems()) == len(models)
        value = {path: attributes["ca:" + d.pv(path)].read() for path in VARIABLES}
        assert value["cavity1/scale/total"].rvalue.magnitude == 2.25
        assert value["cavity1/scale/total"].quality == AttrQuality.ATTR_ALARM
        assert value["cavity1/scale"].quality == AttrQuality.ATTR_VALID
        # Any angle may be written: its range holds every one.
        assert value["cavity1/angle"].quality == AttrQuality.ATTR_VALID
        low, high = attributes["ca:" + d.pv("cavity1/angle")].range
        assert low.magnitude == -float("inf") and high.magnitude == float("inf")
        assert f"{value['cavity1/angle'].rvalue.units:~}" == "deg"
        assert value["Devices/board/holdsTables"].rvalue.magnitude == 1
        if os.environ.get("TESSAVO_TAURUS_PICTURE"):
            assert form.grab().save(os.environ["TESSAVO_TAURUS_PICTURE"])
        form.close()
    finally:
        assert server.stop() == 0, server.output()
