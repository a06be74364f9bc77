#!/usr/bin/env python3
"""The table bench/run prints: every figure beside its reference, the ratio,
and the target where there is one.

    report.py SIM.json LINUX.json E2E.txt JOB_MIB

SIM.json and LINUX.json are Google Benchmark JSON outputs with repetitions.
E2E.txt has one line per end-to-end run: "MODE PROGRAM WINDOW JOB_SECONDS
WALL_SECONDS". Each figure is the best of its repetitions or runs: other work on
the machine only ever adds time, so the best is the figure least disturbed by
it, and both sides of a ratio are taken the same way.
"""
import json
import os
import platform
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        runs.setdefault(b["run_name"], []).append(b)
    return data["context"], runs


def best_ns(runs, name):
    """The best real time of a benchmark's repetitions, in ns."""
    if name not in runs:
        return None
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    return min(r["real_time"] * scale[r["time_unit"]] for r in runs[name])


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    sim_path, linux_path, e2e_path, job_mib = sys.argv[1:5]
    context, sim = load(sim_path)
    _, linux = load(linux_path)
    job_bytes = int(job_mib) * 1024 * 1024

    rows = []  # (figure, value, reference, ratio, target, verdict)

    def fmt_ns(v):
        if v is None:
            return "n/a"
        if v >= 1e6:
            return f"{v / 1e6:.2f} ms"
        if v >= 1e3:
            return f"{v / 1e3:.2f} us"
        return f"{v:.2f} ns"

    def gbps(window, ns):
        return f"{(window - 4) / ns:.2f} GB/s" if ns else "n/a"

    def verdict(ratio, target, higher_is_better):
        if ratio is None or target is None:
            return ""
        ok = ratio >= target if higher_is_better else ratio <= target
        return "met" if ok else "MISSED"

    def add(figure, value, reference, ratio, target=None, higher=True, ratio_text=None):
        text = ratio_text if ratio_text is not None else ("" if ratio is None else f"{ratio:.3f}")
        target_text = "" if target is None else (f">= {target}" if higher else f"<= {target}")
        rows.append((figure, value, reference, text, target_text, verdict(ratio, target, higher)))

    # 1. Packet path.
    for case, data in (("short255", 255), ("long1020", 1020)):
        path = best_ns(sim, f"PacketPath/{case}")
        copy = best_ns(sim, f"PacketCopy/{case}")
        add(f"packet path, {case[:-len(str(data))]} write of {data} B (per packet) / copy alone",
            fmt_ns(path), fmt_ns(copy), copy / path if path and copy else None)

    # 2. Pipeline. The pipeline and its memcpy run side by side in one
    # benchmark; the ratio is the median over the repetitions of each
    # repetition's own comparison.
    def paired(runs_, name):
        reps_ = runs_.get(name + "/manual_time", [])
        if not reps_:
            return None, None, None
        ratio = sorted(r["ratio"] for r in reps_)[len(reps_) // 2]
        return min(r["pipeline_ns"] for r in reps_), min(r["memcpy_ns"] for r in reps_), ratio

    targets = {1024: 0.5, 65535: 0.8}
    for source, label in (("job", "64 MiB job"), ("hot", "cached data")):
        for window in (1024, 65535):
            pipe, copy, ratio = paired(sim, f"Pipeline/w{window}/{source}")
            add(f"pipeline w{window}, {label}: throughput / memcpy",
                gbps(window, pipe), gbps(window, copy), ratio, targets[window] if source == "job" else None)
    # Where one window of 1024 goes: the copy, the sink's write, the stand-in's
    # part of the credit, and what is left for the driver (its packet path,
    # the nine poll calls the pacing asks for and the pass).
    pipe, copy, _ = paired(sim, "Pipeline/w1024/hot")
    sink = best_ns(sim, "SinkWrite")
    credit = best_ns(sim, "StandInCredit")
    if None not in (pipe, copy, sink, credit):
        driver = pipe - copy - sink - credit
        add("  one window of 1024, cached: copy + sink write + stand-in + driver", fmt_ns(pipe),
            f"{copy:.0f} + {sink:.0f} + {credit:.0f} + {driver:.0f} ns", None,
            ratio_text=f"{copy / (copy + driver):.2f} without sink and stand-in")
    for window in (1024, 65535):
        pipe, copy, ratio = paired(linux, f"Pipeline/w{window}/job")
        add(f"  same into /dev/null (Linux backend), w{window}: throughput / memcpy",
            gbps(window, pipe), gbps(window, copy), ratio)

    # 3. Idle poll.
    empty = best_ns(sim, "EmptyIndirectCall")
    for case, label in (("port_open", "one port open"), ("no_port", "no port open")):
        poll = best_ns(sim, f"IdlePoll/{case}")
        add(f"idle poll, {label} (per call) / empty indirect call", fmt_ns(poll), fmt_ns(empty),
            poll / empty if poll and empty else None, 3, higher=False)

    # 4. Trace points. The packet path runs through both builds of the driver
    # in alternating batches; the overhead is the median over the repetitions
    # of each repetition's own comparison.
    for case in ("short255", "long1020"):
        reps_ = sim.get(f"TraceOverhead/{case}/manual_time", [])
        if reps_:
            over = sorted(r["overhead_pct"] for r in reps_)[len(reps_) // 2]
            traced = min(r["traced_ns"] for r in reps_)
            untraced = min(r["untraced_ns"] for r in reps_)
            add(f"packet path {case}, disabled trace points / none at all (side by side)", fmt_ns(traced),
                fmt_ns(untraced), over, 5, higher=False, ratio_text=f"{over:+.1f} %")
    none = best_ns(sim, "NoTracePoint")
    for case, label in (("no_session", "registered, no session"), ("level_below", "session below its level"),
                        ("unregistered", "not registered")):
        point = best_ns(sim, f"DisabledTracePoint/{case}")
        add(f"disabled trace point ({label}) / none", fmt_ns(point), fmt_ns(none),
            None, ratio_text=f"{point - none:+.2f} ns" if point and none else "")
    enabled = best_ns(linux, "EnabledTracePoint")
    add("enabled trace point, Linux trace output to /dev/null", fmt_ns(enabled), fmt_ns(best_ns(linux, "NoTracePoint")),
        None)

    # 5. Deferred queue.
    base = best_ns(sim, "DeferredAppend/0")
    for depth in (10, 100, 1000, 10000):
        append = best_ns(sim, f"DeferredAppend/{depth}")
        grow = best_ns(sim, f"DeferredGrow/{depth}")
        per_item = (append - base) / depth if append and base else None
        add(f"QueueDeferred onto {depth} waiting (+ send of the head) / onto none", fmt_ns(append), fmt_ns(base),
            None, ratio_text=f"{per_item:.2f} ns per waiting item" if per_item is not None else "")
        add(f"  growing the queue to {depth}: total, per append", fmt_ns(grow),
            fmt_ns(grow / depth) if grow else "n/a", None)

    # 6. End to end.
    runs = {}
    with open(e2e_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 5:
                continue
            mode, program, window, job_s, wall_s = parts
            runs.setdefault((mode, program, int(window)), []).append((float(job_s), float(wall_s)))

    def best(key, i):
        values = [r[i] for r in runs.get(key, [])]
        return min(values) if values else None

    def mbps(s):
        return f"{job_bytes / s / 1e6:.0f} MB/s ({s * 1e3:.0f} ms)" if s else "n/a"

    e2e_targets = {("spool", 65535): 0.9, ("device", 65535): 0.9}
    for mode, reference, label in (("spool", "direct", "spooler mode / libcups streaming"),
                                   ("device", "dd", "device mode into a file / dd")):
        for window in (1024, 65535):
            host = best((mode, "host", window), 0)
            ref = best((mode, reference, window), 0)
            add(f"{job_mib} MiB {label}, w{window}: streaming", mbps(host), mbps(ref),
                ref / host if host and ref else None, e2e_targets.get((mode, window)))
            host_wall = best((mode, "host", window), 1)
            ref_wall = best((mode, reference, window), 1)
            add(f"  the same, whole command (process start included)", mbps(host_wall), mbps(ref_wall),
                ref_wall / host_wall if host_wall and ref_wall else None)

    # Print.
    cores = os.cpu_count()
    print()
    print(f"machine: {cpu_model()}, {cores} cores ({context.get('num_cpus')} seen by the benchmarks), "
          f"{context.get('mhz_per_cpu')} MHz; load average at the start {context.get('load_avg')}")
    print(f"sink of the in-process pipeline: {context.get('sink', '?')}")
    reps = max((len(v) for v in sim.values()), default=0)
    print(f"each figure the best of {reps} repetitions (in process) or "
          f"{max((len(v) for v in runs.values()), default=0)} runs (end to end)")
    print()
    headers = ("figure", "driver", "reference", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
    line = "  ".join(h.ljust(w) for h, w in zip(headers, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    print()
    print("ratio: reference time / driver time for throughputs (1.0 = as fast as the reference);")
    print("driver time / reference time for the idle poll; overhead in % for the trace points.")


if __name__ == "__main__":
    main()
