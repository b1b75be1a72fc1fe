# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What the Tango tests share: serverdeployment, with tessavo-server-tango run without a database on a free port of
127.0.0.1 (or with the database at a TANGO_HOST), PyTango clients of its device and their change events."""

import signal
import threading

import tango

import serverdeployment
from serverdeployment import *  # noqa: F403 - this module republishes the harness with Tango's part added

SERVER = from_environment("TESSAVO_SERVER_TANGO")

DEVICE = "llrf/rotation/station1"
COMMON_SCALE = "Configuration_CommonCalibration.scale"
COMMON_ANGLE = "Configuration_CommonCalibration.angle"


class Server(ServerProcess):
    """tessavo-server-tango INSTANCE -nodb -ORBendPoint giop:tcp:127.0.0.1:PORT in a deployment directory, or with
    TANGO_HOST=tango_host instead of -nodb."""

    program = SERVER
    not_serving = (tango.DevFailed,)

    def __init__(self, deployment, args=(), instance="test", tango_host=None, **options):
        self.port = free_port()
        self.tango_host = tango_host
        super().__init__(deployment, [instance, "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}",
                                      *([] if tango_host else ["-nodb"]), *args],
                         {"TANGO_HOST": tango_host} if tango_host else None, **options)

    @property
    def url(self):
        if self.tango_host:
            return f"tango://{self.tango_host}/{DEVICE}"
        return f"tango://127.0.0.1:{self.port}/{DEVICE}#dbase=no"

    def proxy(self):
        return tango.DeviceProxy(self.url)

    def serves(self):
        self.proxy().ping()
        return True

    def stop(self, sig=signal.SIGTERM, seconds=None):
        """Also checks that the server removed the board's shared memory itself."""
        status = super().stop(sig, seconds)
        assert not self.left, f"the server left {self.left}"
        return status


class Deployment(serverdeployment.Deployment):
    server_class = Server


def assert_device_publishes(proxy, name, reference):
    """Checks that the instance's totals and tables are the reference's bit for bit; True, for a probe of wait_for."""
    outputs = {path: proxy.read_attribute(f"{name}_{path.replace('/', '.')}").value
               for path in ("scale/total", "angle/total", "cosineTable", "sineTable")}
    return assert_publishes(outputs, reference, name)


# The proxies of the subscriptions that a failure left. cppTango 9.3's client crashes when it unsubscribes from a device
# without a database after its keep-alive thread has passed (10 s), as after a wait that timed out, and so does a
# proxy's destruction, which unsubscribes: they stay to the end of the process, after the failure has been reported
# and the clean-up done.
_kept_subscriptions = []


class ChangeEvents:
    """The change events of one attribute, from a subscription held in a with block; the first event carries the value
    at subscribing.

    Tango gives no guarantee for the moments right after subscribe_event() returns: ZeroMQ may not have passed the
    subscription on to the server yet, and a change made then is not sent to this client. A test makes a first
    change and waits a while for its event, without requiring it, before the changes it checks."""

    def __init__(self, proxy, attribute):
        self.proxy, self.attribute = proxy, attribute
        self.events = []
        self._received = threading.Condition()

    def __enter__(self):
        self._subscription = self.proxy.subscribe_event(self.attribute, tango.EventType.CHANGE_EVENT, self._on_event)
        return self

    def __exit__(self, failure, *_):
        if failure is None:
            self.proxy.unsubscribe_event(self._subscription)
        else:
            _kept_subscriptions.append(self.proxy)

    def _on_event(self, event):
        with self._received:
            self.events.append(event)
            self._received.notify_all()

    def wait_for_last(self, value, seconds=10):
        """Whether the last event carries exactly value within seconds."""
        with self._received:
            return self._received.wait_for(
                lambda: self.events and not self.events[-1].err and same_float32(self.events[-1].attr_value.value,
                                                                                 value),
                seconds)

    def errors(self):
        with self._received:
            return [e.errors for e in self.events if e.err]
