"""The load generators: wrk for throughput and latency, the idle-connection tool for memory."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
kResultTag = "WRK_RESULT "
# Settling time after the idle connections are open, so that the server has finished the
# responses and freed what it frees when a connection goes idle.
kIdleSettleSeconds = 1.0


class WrkError(Exception):
    pass


def runWrk(url, seconds, connections, threads, headers, cores):
    """One wrk run; returns its summary with requests/s and MB/s (10^6 bytes) added."""
    cmd = ["taskset", "-c", cores, "wrk", "-t", str(threads), "-c", str(connections),
           "-d", "%ds" % seconds, "--latency", "-s", os.path.join(HERE, "report.lua")]
    for header in headers:
        cmd += ["-H", header]
    cmd.append(url)
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    for line in proc.stdout.splitlines():
        if line.startswith(kResultTag):
            result = json.loads(line[len(kResultTag):])
            break
    else:
        raise WrkError("wrk gave no summary (status %d): %s" %
                       (proc.returncode, (proc.stderr or proc.stdout).strip()[-300:]))
    duration = result["duration_us"] / 1e6
    result["rps"] = result["requests"] / duration if duration else 0.0
    result["mbps"] = result["bytes"] / duration / 1e6 if duration else 0.0
    return result


def measureIdleMemory(server, count, cores, path="/robots.txt"):
    """Opens count idle keep-alive connections to a running server; returns the server's
    resident memory before and after, and what the client saw."""
    before = server.rssKib()
    tool = subprocess.Popen(["taskset", "-c", cores, sys.executable,
                             os.path.join(HERE, "idle_conns.py"), str(server.port), str(count),
                             path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        opened = json.loads(tool.stdout.readline() or "{}")
        time.sleep(kIdleSettleSeconds)
        after = server.rssKib()
        processes = len(server.pids())
        tool.stdin.write("\n")
        tool.stdin.flush()
        checked = json.loads(tool.stdout.readline() or "{}")
        tool.wait(timeout=60)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    return {"rss_before_kib": before, "rss_after_kib": after, "processes": processes,
            "requested": count, "open": opened.get("open", 0),
            "still_open": checked.get("still_open", 0), "failures": opened.get("failures", {}),
            "client_fd_limit": opened.get("fd_limit"), "setup_seconds": opened.get("seconds")}


def recordPerf(pid, seconds, cores, output):
    """Starts perf record -g on pid for seconds; the caller runs the load meanwhile."""
    return subprocess.Popen(["taskset", "-c", cores, "perf", "record", "-g", "-q", "-o", output,
                             "-p", str(pid), "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
