#!/usr/bin/env python3
"""What heavy pages leave behind, and what a busy connection costs.

Starts a sitesrv binary (port 8080, so as root it runs in a network namespace of its own) on
a scratch site and reports, from /proc/PID:

1. Resident memory (VmRSS) after ordinary requests (the baseline), at its peak while a series
   of heavy pages runs on every worker (deep recursion, wide ranges, long output, a large page
   file, deep parentheses), and again once those requests are over and the server has been
   idle a moment. The target is "after" within 10% + 16 MB of the baseline.
2. Address space (VmSize) and mappings (/proc/PID/maps lines) per busy connection: COUNT
   connections each rendering a page that never ends to a client that reads nothing (each
   task waits on a full socket buffer, so all of them are busy at once), measured against the
   same server before they started.

    heavy_pages.py [--binary build/release/sitesrv] [--busy 500] [--cpus 0-3]

Prints one line per figure and a JSON line with all of them. Not a test: nothing is asserted.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

kPort = 8080


def repeat(s, n):
    return s * n


kHeavyPages = {
    "deep recursion": '{{define "r"}}{{if 1}}{{if 1}}{{if 1}}x{{template "r"}}{{end}}{{end}}'
    '{{end}}{{end}}{{template "r"}}',
    "deep ranges": '{{define "r"}}' + repeat("{{range 1}}", 10) + 'x{{template "r"}}' +
    repeat("{{end}}", 10) + '{{end}}{{template "r"}}',
    "wide range": "{{range 2000000}}{{.}} {{end}}",
    "long output": "{{range 300000}}<p>a line of text of an ordinary page</p>\n{{end}}",
    "large file": repeat('<p>{{printf "%5d" 42}} {{html "<a & b>"}} {{if 1}}y{{end}}</p>\n',
                         60000),
    "parentheses": "{{" + repeat("print (", 10000) + "1" + repeat(")", 10000) + "}}",
    "dollar calls": '{{define "t"}}{{$ = 2}}{{if lt 0 1}}{{template "t"}}{{end}}{{end}}'
    '{{template "t"}}',
}
kOrdinaryPage = "<!DOCTYPE html><title>{{.}}</title>" + repeat(
    '<p>{{printf "%3d" 7}} {{html "a<b"}}</p>\n', 40)
# Busy for ever: it writes on and on to a client that reads nothing, so its task waits on a
# full socket buffer, holding its stack.
kEndlessPage = "{{range 9000000000000}}0123456789{{end}}"


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def mappings(pid):
    with open(f"/proc/{pid}/maps") as f:
        return sum(1 for _ in f)


def get(path="/", read=True):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(600)
    if not read:  # a small window, so that the server's writes soon wait
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", kPort))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    total = 0
    if read:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            total += len(chunk)
        s.close()
        return total
    return s


def dumpSmaps(pid):
    """The mappings that hold the most resident memory, for finding what keeps it."""
    rows, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split()[0]
            if "-" in first and not first.endswith(":"):
                current = [line.strip(), 0]
                rows.append(current)
            elif first == "Rss:":
                current[1] = int(line.split()[1])
    for name, rss in sorted(rows, key=lambda r: -r[1])[:12]:
        print(f"  {rss:8d} KiB  {name}")


def waitReady(proc):
    for _ in range(500):
        if proc.poll() is not None:
            sys.exit(f"sitesrv exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", kPort), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit("sitesrv did not listen")


def setPage(site, text):
    path = os.path.join(site, "templates", "home.html")
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def ordinary(count=200):
    for i in range(count):
        get("/robots.txt" if i % 2 else "/")


def settle(pid):
    """Ordinary requests on every worker, then a moment idle: returned stacks are looked at
    when a worker is about to wait, and the heap's free memory is given back then, at most
    once a second."""
    ordinary()
    time.sleep(2.5)
    return status(pid, "VmRSS")


def run(args):
    site = tempfile.mkdtemp(prefix="sitesrv-mem-")
    os.makedirs(os.path.join(site, "templates"))
    os.makedirs(os.path.join(site, "static"))
    with open(os.path.join(site, "templates", "robots.txt"), "w") as f:
        f.write("User-agent: *\nDisallow:\n")
    setPage(site, kOrdinaryPage)
    binary = os.path.abspath(args.binary)
    cmd = [binary]
    if args.cpus and shutil.which("taskset"):
        cmd = ["taskset", "-c", args.cpus] + cmd
    proc = subprocess.Popen(cmd, cwd=site, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    figures = {}
    try:
        waitReady(proc)
        pid = proc.pid  # taskset execs the binary
        baseline = settle(pid)
        figures["baseline_rss"] = baseline
        peak = baseline
        stop = threading.Event()

        def sample():
            nonlocal peak
            while not stop.is_set():
                peak = max(peak, status(pid, "VmRSS"))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        for name, text in kHeavyPages.items():
            setPage(site, text)
            # One request per worker and a few more, at once, so that every worker renders it.
            threads = [threading.Thread(target=get) for _ in range(args.parallel)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            setPage(site, kOrdinaryPage)
            figures["after " + name] = settle(pid)
        stop.set()
        sampler.join()
        setPage(site, kOrdinaryPage)
        after = settle(pid)
        figures["peak_rss"] = peak
        figures["after_rss"] = after
        figures["target_rss"] = int(baseline * 1.1 + 16 * 2**20)
        if args.smaps:
            dumpSmaps(pid)

        setPage(site, kEndlessPage)
        vmBefore, mapsBefore = status(pid, "VmSize"), mappings(pid)
        busy = [get(read=False) for _ in range(args.busy)]
        # Until every task has started and waits: the address space stops growing.
        vmBusy, mapsBusy = 0, 0
        for _ in range(60):
            time.sleep(0.5)
            now = status(pid, "VmSize")
            if now == vmBusy:
                break
            vmBusy, mapsBusy = now, mappings(pid)
        figures["busy_connections"] = args.busy
        figures["address_space_per_busy_connection"] = (vmBusy - vmBefore) // args.busy
        figures["mappings_per_busy_connection"] = (mapsBusy - mapsBefore) / args.busy
        for s in busy:
            s.close()
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(site, ignore_errors=True)
    mib = 2**20
    print(f"baseline RSS   {figures['baseline_rss'] / mib:8.1f} MiB")
    print(f"peak RSS       {figures['peak_rss'] / mib:8.1f} MiB")
    print(f"after RSS      {figures['after_rss'] / mib:8.1f} MiB  "
          f"({figures['after_rss'] / figures['baseline_rss']:.2f}x baseline; target "
          f"{figures['target_rss'] / mib:.1f} MiB)")
    for name in kHeavyPages:
        print(f"  after {name:15s} {figures['after ' + name] / mib:8.1f} MiB")
    print(f"busy connection: {figures['address_space_per_busy_connection'] / 1024:.0f} KiB of "
          f"address space, {figures['mappings_per_busy_connection']:.2f} mappings "
          f"({args.busy} at once)")
    print(json.dumps(figures))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/release/sitesrv")
    parser.add_argument("--busy", type=int, default=500)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--cpus", default="0-3", help="taskset CPU list for the server")
    parser.add_argument("--smaps", action="store_true",
                        help="list the mappings that hold the most memory afterwards")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if os.geteuid() == 0 and not args.inner and os.environ.get("BENCH_NETNS", "1") != "0":
        inner = ("ip link set lo up && exec " + " ".join(
            [sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:]))
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", inner]))
    run(args)


if __name__ == "__main__":
    main()
