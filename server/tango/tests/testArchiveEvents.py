# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Archive events, as HDB++ subscribes to them, of every output and input and of the State, pushed by the server
without polling: without a database, each change that a display shows is archived and a smaller one is not, a scale
that the application refuses is archived as written and then as the value in force, with the error message; the
class's properties hold the defaults. With a database (tangodatabase), its settings for the device and the class come
first, and the archive_period sends the value in force periodically, also after a client changes the period."""

import threading
import unittest

import tango

import tangodatabase
import tangodeployment as h

ROTATIONS = [("cavity1", 16, 22.5, 1.0, True), ("cavity2", 16, 22.5, 1.0, True)]
HOUR_MS = "3600000"


class ArchiveEvents(h.ChangeEvents):
    """The archive events of one attribute (see h.ChangeEvents); the first carries the value at subscribing."""

    def __enter__(self):
        self._subscription = self.proxy.subscribe_event(self.attribute, tango.EventType.ARCHIVE_EVENT, self._on_event)
        return self

    def values(self):
        with self._received:
            return [e.attr_value.value for e in self.events if not e.err]

    def wait_until(self, what, condition, seconds=10):
        """Waits until condition(values) holds for the events so far; they only grow."""
        with self._received:
            if not self._received.wait_for(lambda: condition([e.attr_value.value for e in self.events if not e.err]),
                                           seconds):
                raise AssertionError(f"{self.attribute}: no {what} in {self.values()} (errors {self.errors()})")

    def wait_for_last(self, value, seconds=10):
        self.wait_until(repr(value), lambda values: values and h.same_float32(values[-1], value), seconds)

    def after(self, value):
        """The values after the last one equal to value."""
        values = self.values()
        last = max(i for i, v in enumerate(values) if h.same_float32(v, value))
        return values[last + 1:]


class WithoutDatabase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = h.Deployment(ROTATIONS).start()
        cls.proxy = cls.server.proxy()

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0, cls.server.output()

    def test_1_the_classs_defaults(self):
        cases = [  # attribute, archive_abs_change (one unit of the last decimal shown)
            ("cavity1_scale", "1e-09"), ("cavity1_angle", "1e-06"), (h.COMMON_SCALE, "1e-09"),
            ("cavity1_scale.total", "1e-09"), ("cavity1_cosineTable", "1e-06"), ("Devices_board.status", "1"),
            ("cavity1_errorMessage", "Not specified"), ("Devices_board.deviceBecameFunctional", "Not specified")]
        for attribute, change in cases:
            with self.subTest(attribute):
                archive = self.proxy.get_attribute_config(attribute).events.arch_event
                self.assertEqual((archive.archive_abs_change, archive.archive_rel_change, archive.archive_period),
                                 (change, "Not specified", HOUR_MS))

    def test_2_each_change_shown_is_archived_and_a_refused_scale_comes_back(self):
        table = lambda scale, angle=0.0: h.reference_tables(ROTATIONS[0], scale, angle)["cosineTable"]  # noqa: E731
        with ArchiveEvents(self.proxy, "cavity1_scale") as scales, \
                ArchiveEvents(self.proxy, "cavity1_scale.total") as totals, \
                ArchiveEvents(self.proxy, "cavity1_cosineTable") as tables, \
                ArchiveEvents(self.proxy, "cavity1_errorMessage") as messages, \
                ArchiveEvents(self.proxy, "cavity1_angle") as angles:
            self.proxy.write_attribute("cavity1_scale", 0.75)
            tables.wait_for_last(table(0.75), 5)  # may miss the subscriber (see h.ChangeEvents)
            self.proxy.write_attribute("cavity1_scale", 0.5)
            for events, value in ((scales, 0.5), (totals, 0.5), (tables, table(0.5))):
                events.wait_for_last(value)
            # Below one unit of the last decimal shown, and then beyond it.
            self.proxy.write_attribute("cavity1_scale", 0.5 + 4e-10)
            self.proxy.write_attribute("cavity1_scale", 0.25)
            for events, value in ((scales, 0.25), (totals, 0.25), (tables, table(0.25))):
                events.wait_for_last(value)
            self.assertEqual(scales.after(0.5), [0.25])
            self.assertEqual(totals.after(0.5), [0.25])

            self.proxy.write_attribute("cavity1_scale", 0.0)
            scales.wait_until("0 and then 0.25 in force", lambda values: values[-2:] == [0.0, 0.25])
            messages.wait_until("the refusal", lambda values: values[-1:] == [h.ERROR_TEXT])
            self.proxy.write_attribute("cavity1_angle", 10.0)
            angles.wait_for_last(10.0)
            tables.wait_for_last(table(0.25, 10.0))
            # None for the refusal.
            self.assertEqual(len(tables.after(table(0.25))), 1)
            for events in (scales, totals, tables, messages, angles):
                self.assertEqual(events.errors(), [], events.attribute)

    def test_3_the_state(self):
        with ArchiveEvents(self.proxy, "State") as states:
            self.proxy.write_attribute(h.COMMON_SCALE, 1.5)
            self.proxy.write_attribute("cavity1_scale", 1.5)
            states.wait_until("ALARM", lambda values: values[-1:] == [tango.DevState.ALARM])
            self.proxy.write_attribute("cavity1_scale", 1.0)
            self.proxy.write_attribute(h.COMMON_SCALE, 1.0)
            states.wait_until("ON", lambda values: values[-1:] == [tango.DevState.ON])
            self.assertEqual(states.errors(), [])


class WithDatabase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.database = tangodatabase.TangoDatabase()
        cls.database.register("station1", h.DEVICE)
        # As a facility's archiving set-up would leave them: a device's setting and a class's.
        cls.database.database.put_device_attribute_property(
            h.DEVICE, {"cavity1_cosineTable": {"archive_period": ["1000"]}})
        cls.database.database.put_class_attribute_property(
            "tessavo-server-tango", {"cavity1_scale.total": {"archive_abs_change": ["0.1"]}})
        cls.server = h.Deployment(ROTATIONS).start(instance="station1", tango_host=cls.database.tango_host)
        cls.proxy = cls.server.proxy()

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0, cls.server.output()
        assert cls.database.stop() == [0, 0]

    def archive(self, attribute):
        archive = self.proxy.get_attribute_config(attribute).events.arch_event
        return archive.archive_abs_change, archive.archive_period

    def test_1_the_databases_settings_come_first(self):
        self.assertEqual(self.archive("cavity1_cosineTable"), ("1e-06", "1000"))
        self.assertEqual(self.archive("cavity1_scale.total"), ("0.1", HOUR_MS))
        self.assertEqual(self.archive("cavity2_scale.total"), ("1e-09", HOUR_MS))
        with ArchiveEvents(self.proxy, "cavity1_scale.total") as totals:
            self.proxy.write_attribute("cavity1_scale", 0.75)
            totals.wait_for_last(0.75, 5)  # may miss the subscriber
            self.proxy.write_attribute("cavity1_scale", 0.8)
            self.proxy.write_attribute("cavity1_scale", 0.5)
            totals.wait_for_last(0.5)
            self.assertEqual(totals.after(0.75), [0.5])

    def test_2_the_value_in_force_is_archived_each_period(self):
        config = self.proxy.get_attribute_config("cavity2_sineTable")
        config.events.arch_event.archive_period = "500"
        self.proxy.set_attribute_config(config)
        with ArchiveEvents(self.proxy, "cavity1_cosineTable") as cosines, \
                ArchiveEvents(self.proxy, "cavity2_sineTable") as sines:
            # Nothing changes: each event after the first is a periodic one.
            for events in (cosines, sines):
                events.wait_until("three events", lambda values: len(values) >= 3, 15)
                self.assertEqual(events.errors(), [])
                self.assertTrue(all(h.same_float32(v, events.values()[0]) for v in events.values()))


if __name__ == "__main__":
    unittest.main()
