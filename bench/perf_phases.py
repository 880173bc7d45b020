#!/usr/bin/env python3
"""The phases of one engine_bench run, and where its CPU time went.

    bench/perf_phases.py --summary run.json
        one line: each phase's span (seconds from the start), the CPU
        seconds of the whole process in it and the peak of its anonymous
        memory, then the wall time

    perf record -k mono -F 999 -e cpu-clock -g -o run.data -- engine_bench ... > run.json
    perf script -i run.data -F tid,time,ip,sym,dso | bench/perf_phases.py run.json
        the samples of the run by phase, thread and what they were doing

engine_bench prints the time and CPU time of each phase's first and last
progress report. Checking, downloading and assembling report after each
piece of work, so they end at their last report; indexing reports once at
its start and patching before each patch, so they end at the next phase's
first report. A phase begins where the one before it ended. Samples carry
the steady clock (`-k mono`), which engine_bench also prints at its start.

Threads are the main thread (checking, indexing, patching, assembling,
finishing and every report), the memory sampler of engine_bench, and the
download threads. What a sample was doing is named from the innermost
frame's library (SHA-256 is the only busy code of libcrypto in the engine)
and, for kernel samples, from the system call in its chain.
"""
import collections
import json
import re
import sys

SYSCALLS = [
    ("ksys_write", "write()"), ("__x64_sys_write", "write()"), ("__x64_sys_pwrite64", "write()"),
    ("ksys_read", "read()"), ("__x64_sys_read", "read()"), ("__x64_sys_pread64", "read()"),
    ("tcp_recvmsg", "recv()"), ("__sys_recvfrom", "recv()"), ("__x64_sys_sendto", "send()"),
    ("do_unlinkat", "unlink()"), ("__x64_sys_openat", "open()"), ("do_renameat2", "rename()"),
    ("__x64_sys_close", "close()"), ("__x64_sys_poll", "poll()"), ("__x64_sys_munmap", "munmap()"),
    ("__x64_sys_mmap", "mmap()"), ("asm_exc_page_fault", "page faults"), ("__x64_sys_futex", "futex()"),
    ("__x64_sys_fsync", "fsync()"), ("__x64_sys_newfstatat", "stat()"), ("__x64_sys_statx", "stat()"),
    ("__x64_sys_getdents64", "getdents()"), ("__x64_sys_madvise", "madvise()"),
    ("do_softirq", "softirq (network)"), ("handle_softirqs", "softirq (network)"),
]


def spans(run):
    """[(phase, begin, end, cpu seconds)] in order; the last ends with the run."""
    phases = list(run["phases"].items())
    out = []
    begin, cpu_begin = 0.0, 0.0
    for i, (name, m) in enumerate(phases):
        if i + 1 == len(phases):
            end, cpu_end = run["wallSeconds"], run["cpuSeconds"]
        elif name in ("indexing", "patching"):
            nxt = phases[i + 1][1]
            end, cpu_end = nxt["firstReport"], nxt["cpuAtFirst"]
        else:
            end, cpu_end = m["lastReport"], m["cpuAtLast"]
        if i == 0:
            begin, cpu_begin = m["firstReport"], m["cpuAtFirst"]
        out.append((name, begin, end, cpu_end - cpu_begin))
        begin, cpu_begin = end, cpu_end
    return out


def summary(path):
    run = json.load(open(path))

    def anon(p):
        # None when the phase lasted less than one sample of the driver.
        kib = run["phases"][p].get("peakRssAnonKiB")
        return f", RssAnon {kib / 1024:.0f} MiB" if kib else ""
    return ", ".join(f"{p} {b:.2f}–{e:.2f} s (CPU {c:.2f} s{anon(p)})" for p, b, e, c in spans(run)) + \
        f"; wall {run['wallSeconds']:.2f} s, CPU {run['cpuSeconds']:.2f} s"


def what(frames):
    sym, dso = frames[0] if frames else ("?", "?")
    if "libcrypto" in dso:
        return "SHA-256 (libcrypto)"
    if "libzstd" in dso:
        return "zstd"
    if "libcurl" in dso:
        return "libcurl"
    if "kernel" in dso:
        for s, _ in frames:
            for f, name in SYSCALLS:
                if f in s:
                    return "kernel: " + name
        return "kernel: other"
    if "libc.so" in dso:
        if "mem" in sym and ("move" in sym or "cpy" in sym):
            return "libc: memmove/memcpy"
        if "memset" in sym:
            return "libc: memset"
        if any(x in sym for x in ("malloc", "free", "_int_", "tcache", "unlink_chunk")):
            return "libc: malloc/free"
        return "libc: other"
    if "engine_bench" in dso:
        return "launcher: " + re.sub(r"\(.*", "", sym)[:70]
    return dso.rsplit("/", 1)[-1]


def samples(path, lines):
    run = json.load(open(path))
    start = run["monotonicStart"]
    main_tid, sampler_tid = str(run["pid"]), str(run["samplerTid"])
    bounds = spans(run)

    def phase(t):
        if t < 0:
            return "before the install"
        for p, _, end, _ in bounds:
            if t <= end:
                return p
        return bounds[-1][0]

    acc = collections.Counter()
    per = collections.Counter()
    cur = None

    def flush():
        if cur is None:
            return
        tid, t, frames = cur
        kind = "main thread" if tid == main_tid else "sampler" if tid == sampler_tid else "download threads"
        key = (phase(t - start), kind)
        per[key] += 1
        acc[key + (what(frames),)] += 1

    for line in lines:
        if not line.strip():
            flush()
            cur = None
            continue
        if not line[0].isspace():
            flush()
            m = re.match(r"\s*(\d+)\s+(\d+\.\d+):", line)
            cur = (m.group(1), float(m.group(2)), []) if m else None
        elif cur is not None:
            m = re.match(r"\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", line)
            if m:
                cur[2].append((m.group(1), m.group(2)))
    flush()

    total = sum(per.values())
    order = [p for p, _, _, _ in bounds]
    print(f"{total} samples; {summary(path)}")
    for (p, kind), n in sorted(per.items(), key=lambda x: (order.index(x[0][0]) if x[0][0] in order else -1, -x[1])):
        if n < total * 0.01:
            continue
        print(f"{p}, {kind}: {100 * n / total:.1f} % of all samples")
        for (p2, k2, w), m in sorted(acc.items(), key=lambda x: -x[1]):
            if (p2, k2) == (p, kind) and m >= n * 0.02:
                print(f"    {100 * m / n:5.1f} %  {w}")


if __name__ == "__main__":
    if sys.argv[1] == "--summary":
        print(summary(sys.argv[2]))
    else:
        samples(sys.argv[1], sys.stdin)
