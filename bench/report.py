#!/usr/bin/python3
"""Turns the benchmark's JSON output into a Markdown table and a PNG plot.

Every figure is the median of the repetitions. Each figure comes with two
cost ratios: the engine's cost divided by the raw loop's cost and by
libevent-poll's cost for the same workload and size (1.00 = as cheap,
above 1 = dearer). For throughput figures the cost is the inverse throughput.

usage: report.py RESULTS.json --table TABLE.md --plot PLOT.png
"""
import argparse
import json
import re
import sys
from collections import OrderedDict

ENGINES = ["tarvex", "libevent-poll", "libevent-epoll", "libuv", "raw"]

# workload -> (title, how to read the cost, unit text, figure text)
WORKLOADS = OrderedDict([
    ("chain", "chain: wall time per readable event"),
    ("pingpong", "ping-pong: 64-byte messages echoed on P socket pairs"),
    ("timers", "timers create+fire: K one-shot timers, delays 0-3 ms, created and all fired"),
    ("timer_churn", "timer churn: create+delete of one timer beside K pending"),
    ("lines", "lines: newline-terminated lines of L bytes (newline included)"),
])


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    cvs = {}
    failed = []
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            failed.append(b["name"])
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            cvs[b.get("run_name", b["name"])] = b.get("real_time")
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        # The median wins; a plain run stands only where there is no median.
        if b.get("run_type") == "aggregate" or name not in runs:
            runs[name] = b
    for name, cv in cvs.items():
        if name in runs:
            runs[name]["spread_cv"] = cv
    return data.get("context", {}), runs, failed


def parse_name(name):
    # e.g. chain/tarvex/N:8/A:1/real_time or timers/raw/K:8/iterations:100/manual_time
    parts = name.split("/")
    workload, engine = parts[0], parts[1]
    params = [p for p in parts[2:] if ":" in p and not p.startswith("iterations:")]
    return workload, engine, "/".join(params)


def cost_ns(workload, b):
    """Cost of one unit of work in ns (event, round trip, timer, line)."""
    ips = b.get("items_per_second")
    if not ips:
        return None
    return 1e9 / ips


def figure(workload, b):
    c = cost_ns(workload, b)
    if workload == "chain":
        return "%.0f ns/event" % c
    if workload == "pingpong":
        return "%.1f MB/s (%.0f ns/round trip)" % (b["bytes_per_second"] / 1e6, c)
    if workload == "timers":
        return "%.0f ns/timer" % c
    if workload == "timer_churn":
        return "%.0f ns/create+delete" % c
    if workload == "lines":
        return "%.1f M lines/s, %.0f MB/s" % (b["items_per_second"] / 1e6,
                                              b["bytes_per_second"] / 1e6)
    return "%.0f ns" % c


def param_key(params):
    nums = [int(x) for x in re.findall(r"\d+", params)]
    return nums


def build(runs):
    table = OrderedDict()  # workload -> params -> engine -> bench
    for name, b in runs.items():
        workload, engine, params = parse_name(name)
        table.setdefault(workload, {}).setdefault(params, {})[engine] = b
    return table


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return "%.2f" % (a / b)


def write_table(table, out):
    lines = targets(table)
    for workload, title in WORKLOADS.items():
        if workload not in table:
            continue
        lines.append("### " + title)
        lines.append("")
        lines.append("| size | engine | figure | cost / raw | cost / libevent-poll | cv |")
        lines.append("|---|---|---|---:|---:|---:|")
        for params in sorted(table[workload], key=param_key):
            row = table[workload][params]
            raw = cost_ns(workload, row["raw"]) if "raw" in row else None
            lev = cost_ns(workload, row["libevent-poll"]) if "libevent-poll" in row else None
            for engine in ENGINES:
                if engine not in row:
                    continue
                c = cost_ns(workload, row[engine])
                name = "**%s**" % engine if engine == "tarvex" else engine
                cv = row[engine].get("spread_cv")
                lines.append("| %s | %s | %s | %s | %s | %s |" % (
                    params.replace("/", " "), name, figure(workload, row[engine]),
                    ratio(c, raw), ratio(c, lev), "-" if cv is None else "%.0f %%" % (cv * 100)))
        lines.append("")
    with open(out, "w") as f:
        f.write("\n".join(lines))


def targets(table):
    """The library's targets, each with the ratio measured and a strict verdict."""
    rows = []

    def c(workload, params, engine):
        b = table.get(workload, {}).get(params, {}).get(engine)
        return cost_ns(workload, b) if b else None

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

    def r(workload, params, a, b):
        x, y = c(workload, params, a), c(workload, params, b)
        return None if x is None or y is None else x / y

    for params in sorted(table.get("chain", {}), key=param_key):
        n, a = param_key(params)
        if n <= 128:
            check("chain %s: tarvex / raw" % params.replace("/", " "),
                  r("chain", params, "tarvex", "raw"), 1.03, "<= 1.03")
        check("chain %s: tarvex / libevent-poll" % params.replace("/", " "),
              r("chain", params, "tarvex", "libevent-poll"), 1.00, "<= 1.00")
        if n == 1000 and a == 1:
            for peer in ("libevent-epoll", "libuv"):
                check("chain %s: tarvex / %s" % (params.replace("/", " "), peer),
                      r("chain", params, "tarvex", peer), None, "poll(2) is O(N)")
    for params in sorted(table.get("pingpong", {}), key=param_key):
        p = params.replace("/", " ")
        check("ping-pong %s: tarvex / raw" % p, r("pingpong", params, "tarvex", "raw"), 1.10,
              "<= 1.10")
        for peer in ("libuv", "libevent-poll", "libevent-epoll"):
            check("ping-pong %s: tarvex / %s" % (p, peer),
                  r("pingpong", params, "tarvex", peer), 1.00, "< 1 (ahead)")
    for params in sorted(table.get("timers", {}), key=param_key):
        (k,) = param_key(params)
        p = params.replace("/", " ")
        check("timers %s create+fire: tarvex / raw" % p, r("timers", params, "tarvex", "raw"),
              1.20 if k <= 64 else None, "<= 1.20" if k <= 64 else "O(K) list")
        for peer in ("libevent-poll", "libuv"):
            check("timers %s create+fire: tarvex / %s" % (p, peer),
                  r("timers", params, "tarvex", peer), None, "about 0.5 hoped for" if k <= 64 else "")
    for params in sorted(table.get("timer_churn", {}), key=param_key):
        p = params.replace("/", " ")
        check("timer churn %s: tarvex / plain sorted list (raw)" % p,
              r("timer_churn", params, "tarvex", "raw"), 1.00, "<= 1.00")
    for params in sorted(table.get("lines", {}), key=param_key):
        p = params.replace("/", " ")
        check("lines %s: tarvex / raw" % p, r("lines", params, "tarvex", "raw"), 1.10, "<= 1.10")
        check("lines %s: tarvex / libevent-poll" % p, r("lines", params, "tarvex", "libevent-poll"),
              None, "about 0.2 hoped for")
    out = ["### Targets", "",
           "Strict verdicts on the medians; equal engines differ by a few per cent from run to run.",
           "", "| target | measured | aim | verdict |", "|---|---:|---|---|"]
    return out + rows + [""]


def write_plot(table, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    chain = table.get("chain", {})
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), sharey=True)
    for ax, active in zip(axes, ("one", "many")):
        for engine in ENGINES:
            xs, ys = [], []
            for params, row in chain.items():
                n, a = param_key(params)
                if (active == "one") != (a == 1):
                    continue
                if engine in row:
                    xs.append(n)
                    ys.append(cost_ns("chain", row[engine]))
            if xs:
                pts = sorted(zip(xs, ys))
                ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=engine,
                        linewidth=2.5 if engine == "tarvex" else 1.3)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("N socket pairs")
        ax.set_title("A = 1 active" if active == "one" else "A = min(N, 100) active")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("ns per event (median)")
    axes[0].legend()
    fig.suptitle("chain: cost per event against N")
    fig.tight_layout()
    fig.savefig(out, dpi=110)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--table", required=True)
    ap.add_argument("--plot", required=True)
    args = ap.parse_args()
    _, runs, failed = load(args.results)
    table = build(runs)
    write_table(table, args.table)
    write_plot(table, args.plot)
    if failed:
        print("failed benchmarks: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
