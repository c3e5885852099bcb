"""Summaries of the measured rounds: medians, ratios to the peers, and the printed table."""

import statistics

SITESRV = "sitesrv"


# A round in which more than this share of the requests failed (the server closed or reset
# connections, or answered with an unexpected status) measured something else: it is left out
# of the median, unless every round is like that.
kMaxErrorShare = 0.01


def errorCount(result):
    return sum(result["errors"].values())


def summarize(rounds):
    """Median figures over the clean rounds of one server in one scenario."""
    if not rounds:
        return None
    clean = [r for r in rounds if errorCount(r) <= kMaxErrorShare * max(r["requests"], 1)]
    used = clean or rounds
    return {
        "rps": statistics.median(r["rps"] for r in used),
        "p99_us": statistics.median(r["latency_us"]["p99"] for r in used),
        "mbps": statistics.median(r["mbps"] for r in used),
        "errors": sum(errorCount(r) for r in used),
        "rounds": len(used),
        "rounds_left_out": len(rounds) - len(used),
    }


def addRatios(scenario):
    """Fills in sitesrv/peer for each peer and sitesrv/best peer, by median requests/s."""
    medians = scenario["median"]
    own = medians.get(SITESRV)
    peers = {name: m for name, m in medians.items() if name != SITESRV and m}
    scenario["ratio"] = {}
    scenario["best_peer"] = max(peers, key=lambda n: peers[n]["rps"]) if peers else None
    scenario["sitesrv_over_best_peer"] = None
    if not own or not own["rps"]:
        return
    for name, m in peers.items():
        scenario["ratio"][name] = own["rps"] / m["rps"] if m["rps"] else None
    if scenario["best_peer"]:
        scenario["sitesrv_over_best_peer"] = scenario["ratio"][scenario["best_peer"]]


def fmtRatio(value):
    return "%.2f" % value if value is not None else "-"


def formatTable(data):
    lines = []
    head = data["setup"]
    lines.append("sitesrv load benchmark, %s" % head["started"])
    lines.append("%d round(s) x %d s per measurement (warm-up %d s), wrk -t%d -c%d, rotating order"
                 % (head["rounds"], head["seconds"], head["warmup"], head["threads"],
                    head["connections"]))
    lines.append("servers on cores %s (%d workers each), wrk on cores %s%s"
                 % (head["server_cores"], head["workers"], head["client_cores"],
                    " (SHARED with the servers)" if head["shared_cores"] else ""))
    lines.append("network: %s" % head["network"])
    lines.append("load average at start %.1f, at end %.1f (other work on this machine moves "
                 "the figures; compare ratios within one run)"
                 % (head["loadavg_start"], data.get("loadavg_end", 0.0)))
    for name, info in data["servers"].items():
        state = info["version"] if info["available"] else info["note"]
        lines.append("  %-9s %s" % (name + ":", state))
    lines.append("")
    lines.append("%-17s %-9s %11s %9s %9s %11s" % ("scenario", "server", "req/s", "p99 ms",
                                                  "MB/s", "sitesrv/x"))
    for sc in data["scenarios"]:
        lines.append("%-17s %s" % (sc["name"], sc["title"]))
        for name in data["servers"]:
            lines.append(formatRow(sc, name))
        if sc["sitesrv_over_best_peer"] is not None:
            lines.append("%-17s sitesrv/best peer (%s): %s" % ("", sc["best_peer"],
                                                               fmtRatio(sc["sitesrv_over_best_peer"])))
        if sc.get("note"):
            lines.append("%-17s note: %s" % ("", sc["note"]))
        lines.append("")
    lines += formatIdle(data.get("idle_memory"))
    if data.get("notes"):
        lines.append("notes:")
        lines += ["  " + n for n in data["notes"]]
    return "\n".join(lines) + "\n"


def formatRow(sc, name):
    m = sc["median"].get(name)
    if m is None:
        # An unavailable server's reason stands once in the heading; here it is a short row.
        why = sc["skipped"].get(name, "not measured")
        if why.startswith("not available"):
            why = "not available"
        return "%-17s %-9s %s" % ("", name, why)
    ratio = "-" if name == SITESRV else fmtRatio(sc["ratio"].get(name))
    flags = []
    if m["rounds_left_out"]:
        flags.append("%d round(s) with errors left out" % m["rounds_left_out"])
    if m["errors"]:
        flags.append("%d errors" % m["errors"])
    flag = "  (%s)" % "; ".join(flags) if flags else ""
    return "%-17s %-9s %11.0f %9.2f %9.1f %11s%s" % ("", name, m["rps"], m["p99_us"] / 1000.0,
                                                     m["mbps"], ratio, flag)


def formatIdle(idle):
    if not idle:
        return []
    lines = ["idle memory: %s keep-alive connections, each after one GET /robots.txt"
             % idle.get("connections"),
             "%-9s %12s %12s %10s %10s  %s" % ("server", "RSS before", "RSS after", "open",
                                               "B/conn", "processes / notes")]
    for name, r in idle["servers"].items():
        if "skipped" in r:
            lines.append("%-9s %s" % (name, r["skipped"]))
            continue
        notes = ["%d process(es)" % r["processes"]]
        if r["still_open"] != r["open"]:
            notes.append("only %d still open when measured" % r["still_open"])
        if r["failures"]:
            notes.append("failures: %s" % ", ".join("%s x%d" % kv for kv in r["failures"].items()))
        lines.append("%-9s %9d KiB %9d KiB %10d %10s  %s"
                     % (name, r["rss_before_kib"], r["rss_after_kib"], r["open"],
                        "%.0f" % r["bytes_per_conn"] if r["bytes_per_conn"] is not None else "-",
                        "; ".join(notes)))
    lines.append("")
    return lines
