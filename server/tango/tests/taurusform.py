# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""An operator's Taurus form of the rotation device, as a program of its own on an X display: the device's State and
Status, the common calibration, each rotation's settings, totals and message, and the board's status. Run with
TANGO_HOST set: python3 taurusform.py DEVICE ROTATION... [--picture FILE.png]. Once the form has read every model it
prints one line of JSON, {"models": [...], "errors": [...]}, where an error is a model that did not resolve or whose
value could not be read, and, with --picture, saves the form as a PNG."""

import json
import sys
import time

from taurus.core import TaurusDevState
from taurus.core.util import colors
from taurus.external.qt import Qt
from taurus.qt.qtgui.application import TaurusApplication
from taurus.qt.qtgui.panel import TaurusForm


# Debian's Taurus 5.0 names the colours of a device state by str() of a TaurusDevState, an IntEnum, which Python 3.11
# gives as its number ("1" for "TaurusDevState.Ready"): the Status of every device fails to show. Named as before 3.11.
_decode = colors.ColorPalette._decoder
colors.ColorPalette._decoder = lambda self, element: _decode(
    self, f"TaurusDevState.{element.name}" if isinstance(element, TaurusDevState) else element)


def models(device, rotations):
    names = ["State", "Status", "Configuration_CommonCalibration.scale", "Configuration_CommonCalibration.angle"]
    for rotation in rotations:
        names += [f"{rotation}_{leaf}" for leaf in ("scale", "angle", "scale.total", "angle.total", "errorMessage")]
    names += ["Devices_board.status", "Devices_board.status_message"]
    return [f"{device}/{name}" for name in names]


def main():
    arguments = sys.argv[1:]
    picture = None
    if "--picture" in arguments:
        at = arguments.index("--picture")
        picture = arguments[at + 1]
        del arguments[at:at + 2]
    device, rotations = arguments[0], arguments[1:]
    application = TaurusApplication(["taurusform"], cmd_line_parser=None)
    form = TaurusForm()
    form.setWindowTitle(f"{device}: rotation tables")
    form.setModel(models(device, rotations))
    form.resize(1120, 40 + 33 * len(form.getModel()))
    form.show()

    # Taurus reads the attributes as the form shows them; a moment for the values and their qualities to arrive.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        application.processEvents(Qt.QEventLoop.AllEvents, 100)
    errors = []
    for item in form:
        name = item.getModel()
        attribute = item.getModelObj()
        if attribute is None:
            errors.append(f"{name}: does not resolve")
            continue
        try:
            value = attribute.read()
            if value is None or value.rvalue is None:
                errors.append(f"{name}: no value")
        except Exception as e:  # reported as the form's error
            errors.append(f"{name}: {e}")
    if picture:
        form.grab().save(picture, "PNG")
    print(json.dumps({"models": form.getModel(), "errors": errors}), flush=True)
    form.close()
    application.processEvents()


if __name__ == "__main__":
    main()
