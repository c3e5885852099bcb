"""The servers under test: sitesrv and the peers, each started pinned to the server cores,
with a raised descriptor limit, in a process group of its own so that stopping it stops every
process it forked."""

import os
import resource
import shutil
import signal
import socket
import string
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Descriptors a server may hold: the idle-memory test opens 10,000 connections at once.
kWantedFdLimit = 65536
# Connection slots configured in each peer: the idle connections plus the load connections,
# with room for an uneven spread over the workers.
kPeerConnections = 20000
kStartSeconds = 10.0
kStopSeconds = 5.0


def fdLimit():
    """The descriptor limit a started server gets: 65,536, or the hard limit when that is lower
    (a process cannot raise its hard limit without CAP_SYS_RESOURCE)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        return kWantedFdLimit
    return min(kWantedFdLimit, hard)


def portAnswers(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def processTree(root):
    """root and every process descending from it, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after its last ")" do not.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def rssKib(pid):
    """Resident memory of one process in KiB: smaps_rollup's Rss, or VmRSS where it is missing."""
    for path, key in (("/proc/%d/smaps_rollup" % pid, "Rss:"), ("/proc/%d/status" % pid, "VmRSS:")):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(key):
                        return int(line.split()[1])
        except OSError:
            continue
    return 0


class Server:
    """One server: how to configure and start it, and the process group it runs in."""

    def __init__(self, name, port, workdir):
        self.name = name
        self.port = port
        self.rundir = os.path.join(workdir, "run", name)
        self.proc = None
        self.unavailable = None  # why the server cannot run here, or None

    def command(self):
        raise NotImplementedError

    def cwd(self):
        return self.rundir

    def version(self):
        return ""

    def start(self, cores):
        """Starts the server pinned to cores and waits until its port answers; returns None or
        the reason it did not come up."""
        if portAnswers(self.port):
            return "port %d is already taken by another process" % self.port
        os.makedirs(self.rundir, exist_ok=True)
        limit = fdLimit()

        def raiseLimit():  # the ulimit -n of a shell, in the child before exec
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        out = open(os.path.join(self.rundir, "stdout.log"), "ab")
        err = open(os.path.join(self.rundir, "stderr.log"), "ab")
        with out, err:
            self.proc = subprocess.Popen(["taskset", "-c", cores] + self.command(),
                                         cwd=self.cwd(), stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, start_new_session=True,
                                         preexec_fn=raiseLimit)
        deadline = time.monotonic() + kStartSeconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                code = self.proc.returncode
                self.proc = None
                return "exited with status %d at start (see %s)" % (code, self.rundir)
            if portAnswers(self.port):
                return None
            time.sleep(0.02)
        self.stop()
        return "did not answer on port %d within %d s" % (self.port, kStartSeconds)

    def pids(self):
        return processTree(self.proc.pid) if self.proc else []

    def rssKib(self):
        """Resident memory summed over the server's processes (a master and its workers)."""
        return sum(rssKib(pid) for pid in self.pids())

    def stop(self):
        """Stops the whole process group and waits until the port is free again."""
        if self.proc is None:
            return
        pgid = self.proc.pid  # start_new_session made the server the leader of its group
        signalGroup(pgid, signal.SIGTERM)
        if not self.waitGroupGone(pgid):
            signalGroup(pgid, signal.SIGKILL)
            self.waitGroupGone(pgid)
        self.proc = None
        deadline = time.monotonic() + kStopSeconds
        while portAnswers(self.port) and time.monotonic() < deadline:
            time.sleep(0.02)

    def waitGroupGone(self, pgid):
        deadline = time.monotonic() + kStopSeconds
        while time.monotonic() < deadline:
            self.proc.poll()  # reaps the leader, whose zombie would keep the group alive
            if not signalGroup(pgid, 0):
                return True
            time.sleep(0.02)
        return False


def signalGroup(pgid, sig):
    """Sends sig to the group; False when no process of it is left."""
    try:
        os.killpg(pgid, sig)
        return True
    except ProcessLookupError:
        return False


class Sitesrv(Server):
    """The server under test: port 8080 fixed, no arguments, run from the site root."""

    def __init__(self, workdir, binary, site):
        super().__init__("sitesrv", 8080, workdir)
        self.binary = binary
        self.site = site
        if not os.access(binary, os.X_OK):
            self.unavailable = "not available (no binary at %s; run make release)" % binary

    def command(self):
        return [self.binary]

    def cwd(self):
        return self.site

    def version(self):
        repo = os.path.dirname(os.path.dirname(HERE))
        try:
            rev = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                                 capture_output=True, text=True, timeout=10).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            rev = ""
        return "sitesrv " + (rev or "(unknown revision)")


class Peer(Server):
    """A peer server configured from its template next to this file."""

    def __init__(self, name, port, workdir, site, workers, rendered, executable, template):
        super().__init__(name, port, workdir)
        self.site = site
        self.workers = workers
        self.rendered = rendered
        self.executable = shutil.which(executable)
        self.template = template
        self.config = os.path.join(self.rundir, os.path.basename(template)[:-3])
        if not self.executable:
            self.unavailable = ("not available (%s is not installed; run scripts/bootstrap "
                                "--bench)" % executable)

    # Directories the peer writes to, made inside its run directory so that it touches none of
    # the system's own (nginx's temporary files would otherwise go to /var/lib/nginx).
    scratchDirs = ()

    def writeConfig(self):
        os.makedirs(self.rundir, exist_ok=True)
        for sub in self.scratchDirs:
            os.makedirs(os.path.join(self.rundir, sub), exist_ok=True)
        with open(os.path.join(HERE, self.template)) as f:
            text = string.Template(f.read()).substitute(
                workers=self.workers, port=self.port, site=self.site, rundir=self.rundir,
                rendered=self.rendered, nofile=fdLimit(), connections=kPeerConnections,
                # lighttpd refuses more connection slots than half its descriptors.
                halffds=min(kPeerConnections, fdLimit() // 2))
        with open(self.config, "w") as f:
            f.write(text)

    def versionOutput(self, args):
        """The first line the peer prints for its version flag (some print it on stderr)."""
        try:
            r = subprocess.run([self.executable] + args, capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.SubprocessError):
            return ""
        lines = (r.stdout + r.stderr).strip().splitlines()
        return lines[0] if lines else ""


class Nginx(Peer):
    scratchDirs = ("body", "proxy", "fastcgi", "uwsgi", "scgi")

    def __init__(self, workdir, site, workers, rendered):
        super().__init__("nginx", 8081, workdir, site, workers, rendered, "nginx", "nginx.conf.in")

    def command(self):
        return [self.executable, "-p", self.rundir, "-c", self.config]

    def version(self):
        return self.versionOutput(["-v"])


class Lighttpd(Peer):
    def __init__(self, workdir, site, workers, rendered):
        super().__init__("lighttpd", 8082, workdir, site, workers, rendered, "lighttpd",
                         "lighttpd.conf.in")

    def command(self):
        return [self.executable, "-D", "-f", self.config]

    def version(self):
        return self.versionOutput(["-v"])


class H2o(Peer):
    def __init__(self, workdir, site, workers, rendered):
        super().__init__("h2o", 8083, workdir, site, workers, rendered, "h2o", "h2o.conf.in")

    def command(self):
        return [self.executable, "-c", self.config]

    def version(self):
        return self.versionOutput(["--version"])
