# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""A Tango database of a test's own: Debian's DataBaseds (tango-db) on a MariaDB server with its own data directory,
socket and free port on 127.0.0.1, its schema made as Debian's tango-db makes it (the dbconfig-common install script,
which loads the tables and stored procedures tango-db ships), the login of DataBaseds a password made for this run.
Both servers are process groups of the test's own, stopped and removed when it exits (serverdeployment's clean-up)."""

import getpass
import os
import secrets
import signal
import subprocess
import tempfile

import tango

import serverdeployment as h

DATABASE_SERVER = "/usr/lib/tango/DataBaseds"
SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
PROGRAMS = {"mariadbd": "/usr/sbin/mariadbd", "mariadb-install-db": "/usr/bin/mariadb-install-db",
            "mariadb": "/usr/bin/mariadb"}


class TangoDatabase:
    """MariaDB and DataBaseds on free ports of 127.0.0.1; `tango_host` is what clients and servers set TANGO_HOST to."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(dir=h.scratch(), prefix="database-")
        self.socket = os.path.join(self.dir, "mariadb.sock")
        self.log = open(os.path.join(self.dir, "servers.log"), "w+")
        self.processes = []
        h.on_clean_up(self.kill)
        data = os.path.join(self.dir, "data")
        # A temporary directory of its own: MariaDB's bootstraps that run at once name their temporary tables alike in
        # a shared one, and one of them fails ("Error on delete of '/tmp/#sql-temptable-...'").
        temporary = os.path.join(self.dir, "tmp")
        os.mkdir(temporary)
        # The administrator is the user running the test, logged in by the socket only.
        user = getpass.getuser()
        self._run([PROGRAMS["mariadb-install-db"], "--no-defaults", f"--datadir={data}", f"--tmpdir={temporary}",
                   f"--user={user}", "--auth-root-authentication-method=socket", "--skip-test-db",
                   "--skip-name-resolve"])
        sql_port = h.free_port()
        self._start([PROGRAMS["mariadbd"], "--no-defaults", f"--datadir={data}", f"--tmpdir={temporary}",
                     f"--socket={self.socket}", f"--pid-file={os.path.join(self.dir, 'mariadb.pid')}",
                     f"--port={sql_port}", "--bind-address=127.0.0.1", "--skip-name-resolve", f"--user={user}"])
        h.wait_for("MariaDB", lambda: self._sql("SELECT 1", check=False).returncode == 0, seconds=30)
        password = secrets.token_hex(16)
        self._sql(f"CREATE DATABASE tango; CREATE USER tango@'127.0.0.1' IDENTIFIED BY '{password}';"
                  "GRANT ALL ON tango.* TO tango@'127.0.0.1';")
        with open(SCHEMA) as schema:
            self._run(self._client("tango"), stdin=schema)

        port = h.free_port()
        self.tango_host = f"127.0.0.1:{port}"
        self._start([DATABASE_SERVER, "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"],
                    {"MYSQL_HOST": f"127.0.0.1:{sql_port}", "MYSQL_USER": "tango", "MYSQL_PASSWORD": password,
                     "TANGO_HOST": self.tango_host})
        h.wait_for("DataBaseds", self._answers, seconds=30)
        self.database = tango.Database("127.0.0.1", port)

    def _client(self, database=""):
        return [PROGRAMS["mariadb"], "--no-defaults", f"--socket={self.socket}", f"--user={getpass.getuser()}",
                *([database] if database else [])]

    def _sql(self, statements, check=True):
        return self._run(self._client() + ["-e", statements], check=check)

    def _run(self, command, check=True, **options):
        """Runs a command of the set-up into the log; should it fail, what it printed is in the error."""
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **options)
        self.log.write(done.stdout)
        self.log.flush()
        if check and done.returncode != 0:
            raise AssertionError(f"{command[0]} exited with {done.returncode}:\n{done.stdout}")
        return done

    def _start(self, command, environment=None):
        self.processes.append(h.start_process_group(command, environment, cwd=self.dir, stdout=self.log,
                                                    stderr=subprocess.STDOUT))

    def _answers(self):
        try:
            tango.Database("127.0.0.1", int(self.tango_host.split(":")[1])).get_info()
            return True
        except tango.DevFailed:
            return False

    def register(self, instance, device):
        """Registers the server tessavo-server-tango/INSTANCE with its device, as the README tells users to."""
        info = tango.DbDevInfo()
        info.name = device
        info._class = "tessavo-server-tango"
        info.server = f"tessavo-server-tango/{instance}"
        self.database.add_device(info)

    def stop(self):
        """Stops DataBaseds, then MariaDB, each with SIGTERM; returns their exit statuses."""
        statuses = []
        for process in reversed(self.processes):
            process.send_signal(signal.SIGTERM)
            statuses.append(process.wait(30))
        self.processes.clear()
        return statuses

    def kill(self):
        for process in self.processes:
            h.signal_group(process, signal.SIGKILL)
            process.wait()
        self.processes.clear()
