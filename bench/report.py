#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Turns the benchmark's JSON output into a Markdown table and a PNG plot.

The figures come from the paired benchmarks (`paired/<workload>/<size>`):
each round runs every engine once, in a shuffled order, and the figure of an
engine is its median cost per unit of work over the rounds; the spread is the
interquartile range of that cost over its median. Where a workload has no
paired result, the per-engine benchmarks are used instead (median of the
repetitions if there are several). Each figure comes with two cost ratios: the
engine's cost divided by the raw loop's and by libevent-poll's for the same
workload and size (1.00 = as cheap, above 1 = dearer).

usage: report.py RESULTS.json --table TABLE.md --plot PLOT.png
"""
import argparse
import json
import re
import sys
from collections import OrderedDict

ENGINES = ["tarvex", "libevent-poll", "libevent-epoll", "libuv", "raw", "pooled", "looper"]
# The power workload runs these (libevent with its default epoll backend).
POWER_ENGINES = ["tarvex", "libevent-epoll", "libuv", "looper"]

WORKLOADS = OrderedDict([
    ("chain", "chain: wall time per readable event"),
    ("pingpong", "ping-pong: 64-byte messages echoed on P socket pairs"),
    ("timers", "timers create+fire: K one-shot timers, delays 0-3 ms, created and all fired"),
    ("timer_churn", "timer churn: create+delete of one timer beside K pending"),
    ("timer_move", "timer move: one of K pending timers moved to the latest due time"),
    ("timer_daemon", "timer daemon: K timers re-armed from their callbacks, one long run(), "
                     "each expiry after an idle wait (CPU time of the loop's thread)"),
    ("lines", "lines: newline-terminated lines of L bytes (newline included)"),
    ("echo", "echo: C clients each send T bytes in sends of S bytes through queued output"),
    ("backpressure", "backpressure: 12 clients making 1 KiB round trips beside K that never read"),
    ("service", "service: 8 clients' one-line round trips beside I idle connections"),
    ("regcost", "regcost: register + unregister of one handler beside 1000 registered"),
])


# power[params][engine] = (CPU ns, wake-ups, lateness in us or None)
POWER = OrderedDict()
# kept[engine] = (share of its line-service throughput an engine keeps beside
# 1000 idle connections, measured in the same rounds; spread)
KEPT = {}


def params_of(parts):
    return "/".join(p for p in parts if ":" in p and not p.startswith("iterations:"))


def load(path):
    """-> (table, failed): table[workload][params][engine] = (cost ns, spread or None)."""
    with open(path) as f:
        data = json.load(f)
    paired = {}
    single = {}
    cvs = {}
    failed = []
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            failed.append(b["name"])
            continue
        name = b.get("run_name", b["name"])
        parts = name.split("/")
        kind = b.get("aggregate_name") if b.get("run_type") == "aggregate" else None
        if parts[0] == "paired":
            if kind not in (None, "median"):
                continue
            workload, params = parts[1], params_of(parts[2:])
            if workload == "service_kept":
                for engine in ENGINES:
                    if engine in b:
                        KEPT[engine] = (b[engine], b.get(engine + "_iqr"))
                continue
            if workload == "power":
                row = POWER.setdefault(params, {})
                for engine in POWER_ENGINES:
                    if engine in b:
                        row[engine] = (b[engine], b.get(engine + "_wakeups"),
                                       b.get(engine + "_late_us"))
                continue
            row = paired.setdefault(workload, {}).setdefault(params, {})
            for engine in ENGINES:
                if engine in b:
                    row[engine] = (b[engine], b.get(engine + "_iqr"))
            continue
        workload, engine, params = parts[0], parts[1], params_of(parts[2:])
        if kind == "cv":
            cvs[(workload, params, engine)] = b.get("real_time")
            continue
        if kind not in (None, "median") or not b.get("items_per_second"):
            continue
        if kind == "median" or (workload, params, engine) not in single:
            single[(workload, params, engine)] = 1e9 / b["items_per_second"]
    table = OrderedDict()
    for workload in WORKLOADS:
        if workload in paired:
            both = set(paired[workload])
            table[workload] = paired[workload]
            # Sizes run one engine at a time only (chain N:8000).
            for (w, params, engine), cost in single.items():
                if w == workload and params not in both:
                    table[w].setdefault(params, {})[engine] = (cost, cvs.get((w, params, engine)))
            continue
        for (w, params, engine), cost in single.items():
            if w == workload:
                table.setdefault(w, {}).setdefault(params, {})[engine] = (
                    cost, cvs.get((w, params, engine)))
    return table, failed


def key(params):
    return [int(x) for x in re.findall(r"\d+", params)]


def figure(workload, params, cost):
    if workload == "chain":
        return "%.0f ns/event" % cost
    if workload == "pingpong":
        return "%.1f MB/s (%.0f ns/round trip)" % (64 * 1e3 / cost, cost)
    if workload == "timers":
        return "%.0f ns/timer" % cost
    if workload == "timer_churn":
        return "%.0f ns/create+delete" % cost
    if workload == "timer_move":
        return "%.0f ns/move" % cost
    if workload == "timer_daemon":
        return "%.0f ns CPU/expiry" % cost
    if workload == "lines":
        (length,) = key(params)
        return "%.1f M lines/s, %.0f MB/s" % (1e3 / cost, length * 1e3 / cost)
    if workload == "echo":
        return "%.0f MB/s" % (1024 * 1e3 / cost)
    if workload == "backpressure":
        return "%.0f ns/round trip" % cost
    if workload == "service":
        return "%.0f k requests/s (%.0f ns each)" % (1e6 / cost, cost)
    if workload == "regcost":
        return "%.0f ns/handler" % cost
    return "%.0f ns" % cost


def cost(table, workload, params, engine):
    v = table.get(workload, {}).get(params, {}).get(engine)
    return v[0] if v else None


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return "%.2f" % (a / b)


def targets(table):
    """The library's targets, each with the ratio measured and a strict verdict."""
    rows = []

    def r(workload, params, a, b):
        x, y = cost(table, workload, params, a), cost(table, workload, params, b)
        return None if x is None or y is None else x / y

    def check(what, value, limit, note=""):
        if value is None:
            rows.append("| %s | - | %s | not measured |" % (what, note))
            return
        if limit is None:
            verdict = "reported"
        elif value <= limit:
            verdict = "met"
        else:
            verdict = "missed by %.0f %%" % ((value / limit - 1) * 100)
        rows.append("| %s | %.2f | %s | %s |" % (what, value, note, verdict))

    for params in sorted(table.get("chain", {}), key=key):
        n, a = key(params)
        p = params.replace("/", " ")
        if n <= 128:
            check("chain %s: tarvex / raw" % p, r("chain", params, "tarvex", "raw"), 1.03, "<= 1.03")
        check("chain %s: tarvex / libevent-poll" % p,
              r("chain", params, "tarvex", "libevent-poll"), 1.00, "<= 1.00")
        if n >= 1000 and a == 1:
            for peer in ("libevent-epoll", "libuv"):
                check("chain %s: tarvex / %s" % (p, peer), r("chain", params, "tarvex", peer), None,
                      "")
            best = [x for x in (cost(table, "chain", params, e) for e in ("libevent-epoll", "libuv"))
                    if x is not None]
            mine = cost(table, "chain", params, "tarvex")
            check("chain %s: tarvex / best epoll engine" % p,
                  mine / min(best) if best and mine is not None else None, 2.0,
                  "<= 2 (aim <= 1)")
    for params in sorted(table.get("pingpong", {}), key=key):
        p = params.replace("/", " ")
        check("ping-pong %s: tarvex / raw" % p, r("pingpong", params, "tarvex", "raw"), 1.10,
              "<= 1.10")
        for peer in ("libuv", "libevent-poll", "libevent-epoll"):
            check("ping-pong %s: tarvex / %s" % (p, peer), r("pingpong", params, "tarvex", peer),
                  1.00, "< 1 (ahead)")
    for params in sorted(table.get("timers", {}), key=key):
        (k,) = key(params)
        p = params.replace("/", " ")
        check("timers %s create+fire: tarvex / raw" % p, r("timers", params, "tarvex", "raw"),
              1.20 if k <= 64 else None, "<= 1.20" if k <= 64 else "O(K) list")
        for peer in ("libevent-poll", "libuv"):
            check("timers %s create+fire: tarvex / %s" % (p, peer),
                  r("timers", params, "tarvex", peer), None, "")
    for params in sorted(table.get("timers", {}), key=key):
        (k,) = key(params)
        p = params.replace("/", " ")
        check("timers %s create+fire: tarvex / pooled list" % p, r("timers", params, "tarvex", "pooled"),
              1.25 if k <= 64 else None, "<= 1.25 (issue goal)" if k <= 64 else "")
        check("timers %s create+fire: tarvex / looper" % p, r("timers", params, "tarvex", "looper"),
              None, "")
    for params in sorted(table.get("timer_daemon", {}), key=key):
        check("timer daemon %s: tarvex / pooled list" % params,
              r("timer_daemon", params, "tarvex", "pooled"), None, "")
    for params in sorted(table.get("timer_churn", {}), key=key):
        (k,) = key(params)
        check("timer churn %s: tarvex / pooled list" % params,
              r("timer_churn", params, "tarvex", "pooled"), 1.15 if k == 8 else None,
              "<= 1.15 (issue goal)" if k == 8 else "")
        if k == 1000:
            check("timer churn %s: tarvex / libevent-poll" % params,
                  r("timer_churn", params, "tarvex", "libevent-poll"), 2.0, "<= 2 (issue goal)")
    for params in sorted(table.get("timer_move", {}), key=key):
        (k,) = key(params)
        check("timer move %s: tarvex / pooled list" % params,
              r("timer_move", params, "tarvex", "pooled"), None, "")
        if k == 1000:
            check("timer move %s: tarvex / libevent-poll" % params,
                  r("timer_move", params, "tarvex", "libevent-poll"), 2.0, "<= 2 (issue goal)")
    for params, row in POWER.items():
        if "tarvex" not in row:
            continue
        peers = [v[0] for e, v in row.items() if e != "tarvex"]
        if params.startswith("period"):
            check("power %s: tarvex CPU per expiry / cheapest peer" % params,
                  row["tarvex"][0] / min(peers) if peers else None, 1.20, "<= 1.20")
            check("power %s: tarvex wake-ups per expiry" % params, row["tarvex"][1], 1.0,
                  "<= 1 (one per expiry)")
        else:
            check("power %s: tarvex wake-ups per second" % params, row["tarvex"][1], 0.0,
                  "0 (no wake-up)")
    for params in sorted(table.get("timer_churn", {}), key=key):
        p = params.replace("/", " ")
        check("timer churn %s: tarvex / plain sorted list (raw)" % p,
              r("timer_churn", params, "tarvex", "raw"), 1.00, "<= 1.00")
    for params in sorted(table.get("lines", {}), key=key):
        p = params.replace("/", " ")
        check("lines %s: tarvex / raw" % p, r("lines", params, "tarvex", "raw"), 1.10, "<= 1.10")
        check("lines %s: tarvex / libevent-poll" % p, r("lines", params, "tarvex", "libevent-poll"),
              None, "about 0.2 (five times faster)")
    for params in sorted(table.get("echo", {}), key=key):
        p = params.replace("/", " ")
        for peer in ("libevent-poll", "libevent-epoll", "libuv"):
            check("echo %s: tarvex / %s" % (p, peer), r("echo", params, "tarvex", peer), 1.00,
                  "< 1 (ahead)")
        check("echo %s: tarvex / raw" % p, r("echo", params, "tarvex", "raw"), None, "")
    for params in sorted(table.get("pingpong", {}), key=key):
        p = params.replace("/", " ")
        check("ping-pong %s: tarvex / raw, at scale's bar" % p,
              r("pingpong", params, "tarvex", "raw"), 1.03, "<= 1.03")
    for engine in ENGINES:
        a, b = cost(table, "service", "idle:1000", engine), cost(table, "service", "idle:0", engine)
        value = None if a is None or b is None else b / a
        what = "service: %s throughput with 1000 idle / none" % engine
        if engine in KEPT:
            # Both services run back to back in each round: no drift between them.
            value = KEPT[engine][0]
            what += " (same rounds)"
        check(what, value, None, ">= 0.90" if engine == "tarvex" else "")
        if engine == "tarvex" and value is not None:
            rows[-1] = rows[-1].replace("| reported |", "| met |" if value >= 0.90 else
                                        "| missed by %.0f %% |" % ((0.90 / value - 1) * 100))
    for peer in ("libevent-epoll", "libuv", "libevent-poll", "raw"):
        check("regcost: tarvex / %s" % peer, r("regcost", "registered:1000", "tarvex", peer),
              1.00 if peer == "libevent-epoll" else None, "<= 1.00" if peer == "libevent-epoll" else "")
    calm, stalled = "active:12/stalled:0", "active:12/stalled:4"
    for engine in ENGINES:
        a, b = cost(table, "backpressure", stalled, engine), cost(table, "backpressure", calm, engine)
        value = None if a is None or b is None else a / b
        check("backpressure: %s with 4 stalled / none" % engine, value,
              1.10 if engine == "tarvex" else None, "<= 1.10 (holds)" if engine == "tarvex" else "")
    return ["### Targets", "",
            "Strict verdicts on the medians of the paired rounds.", "",
            "| target | measured | aim | verdict |", "|---|---:|---|---|"] + rows + [""]


def write_table(table, out):
    lines = targets(table)
    for workload, title in WORKLOADS.items():
        if workload not in table:
            continue
        lines += ["### " + title, "",
                  "| size | engine | figure | cost / raw | cost / libevent-poll | spread |",
                  "|---|---|---|---:|---:|---:|"]
        for params in sorted(table[workload], key=key):
            raw = cost(table, workload, params, "raw")
            lev = cost(table, workload, params, "libevent-poll")
            for engine in ENGINES:
                v = table[workload][params].get(engine)
                if v is None:
                    continue
                c, spread = v
                lines.append("| %s | %s | %s | %s | %s | %s |" % (
                    params.replace("/", " "), "**tarvex**" if engine == "tarvex" else engine,
                    figure(workload, params, c), ratio(c, raw), ratio(c, lev),
                    "-" if spread is None else "%.0f %%" % (spread * 100)))
        lines.append("")
    if POWER:
        lines += ["### power: one periodic timer, and an idle loop with one timer an hour away", "",
                  "CPU time of the loop's thread and its wake-ups (voluntary context switches), "
                  "per expiry for the periodic timer, per second for the idle loop; lateness is "
                  "the mean time from the due time to the callback. The idle loop's CPU is "
                  "almost all the start and the end of one run (the write that ends it "
                  "included), spread over its 1 s window; its wake-ups leave that last one "
                  "out.", "",
                  "| case | engine | CPU | wake-ups | lateness | CPU / cheapest |",
                  "|---|---|---:|---:|---:|---:|"]
        for params, row in POWER.items():
            cheapest = min(v[0] for v in row.values())
            unit = "per expiry" if params.startswith("period") else "per second"
            for engine in POWER_ENGINES:
                if engine not in row:
                    continue
                c, wake, late = row[engine]
                lines.append("| %s | %s | %.1f us %s | %.2f | %s | %.2f |" % (
                    params, "**tarvex**" if engine == "tarvex" else engine, c / 1e3, unit,
                    wake if wake is not None else float("nan"),
                    "-" if late is None else "%.0f us" % late, c / cheapest))
        lines.append("")
    with open(out, "w") as f:
        f.write("\n".join(lines))


def write_plot(table, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    chain = table.get("chain", {})
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), sharey=True)
    for ax, one in zip(axes, (True, False)):
        for engine in ENGINES:
            pts = []
            for params, row in chain.items():
                n, a = key(params)
                if (a == 1) == one and engine in row:
                    pts.append((n, row[engine][0]))
            if pts:
                pts.sort()
                ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=engine,
                        linewidth=2.5 if engine == "tarvex" else 1.3)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("N socket pairs")
        ax.set_title("A = 1 active" if one else "A = min(N, 100) active")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("ns per event (median of paired rounds)")
    axes[0].legend()
    fig.suptitle("chain: cost per event against N")
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    if POWER:
        write_power_plot(out.rsplit("/", 1)[0] + "/power.png" if "/" in out else "power.png")


def write_power_plot(out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = list(POWER)
    fig, axes = plt.subplots(1, len(cases), figsize=(4 * len(cases), 3.8))
    if len(cases) == 1:
        axes = [axes]
    for ax, params in zip(axes, cases):
        row = POWER[params]
        engines = [e for e in POWER_ENGINES if e in row]
        vals = [row[e][0] / 1e3 for e in engines]
        bars = ax.bar(engines, vals, color=["C0" if e == "tarvex" else "C7" for e in engines])
        for b, e in zip(bars, engines):
            ax.annotate("%.2f wake" % (row[e][1] or 0), (b.get_x() + b.get_width() / 2,
                        b.get_height()), ha="center", va="bottom", fontsize=8)
        ax.set_title(params)
        ax.set_ylabel("us CPU " + ("per expiry" if params.startswith("period")
                                   else "per second (start and end of the run included)"))
        ax.tick_params(axis="x", labelrotation=30)
    fig.suptitle("power: CPU and wake-ups of a loop that waits for its timers")
    fig.tight_layout()
    fig.savefig(out, dpi=110)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--table", required=True)
    ap.add_argument("--plot", required=True)
    args = ap.parse_args()
    table, failed = load(args.results)
    write_table(table, args.table)
    write_plot(table, args.plot)
    if failed:
        print("failed benchmarks: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
