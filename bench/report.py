#!/usr/bin/env python3
"""Prints the benchmark's table and its goals as ratios: report.py RESULTS.tsv STARTUP_MS"""
import csv
import statistics
import sys

rows = {row["workload"]: row for row in csv.DictReader(open(sys.argv[1]), delimiter="\t")}


def number(row, column):
    return float(row[column]) if row[column] not in ("", "-") else None


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


print("| workload | floor instr | Quorvane instr | ratio | floor ms | Quorvane ms | openssl pair ms | "
      "Quorvane / openssl | floor peak KB | Quorvane peak KB | memory ratio |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for name, row in rows.items():
    fi, qi = number(row, "floor_instr"), number(row, "quorvane_instr")
    fm, qm, om = number(row, "floor_ms"), number(row, "quorvane_ms"), number(row, "openssl_ms")
    fk, qk = number(row, "floor_kb"), number(row, "quorvane_kb")
    print(f"| {name} | {fi:,.0f} | {qi:,.0f} | {ratio(qi, fi)} | {fm} | {qm} | {row['openssl_ms']} | "
          f"{ratio(qm, om)} | {fk:,.0f} | {qk:,.0f} | {ratio(qk, fk)} |")

small = ["rsa2048-aes256", "ec-p256-aes256", "rsa4096-des3", "rsa2048-des-legacy", "rsa1024-idea-fallback"]
goals = []
worst_small = max(number(rows[n], "quorvane_instr") / number(rows[n], "floor_instr") for n in small[:4])
goals.append(("small files, instructions vs floor (worst; IDEA left out: the floor cannot read it)",
              worst_small, 1.10))
big_n = rows["blocks-10000"]
goals.append(("10 000 unrelated blocks, instructions vs floor",
              number(big_n, "quorvane_instr") / number(big_n, "floor_instr"), 0.6))
big = rows["big-block-50mb"]
goals.append(("50 MB block, peak memory vs floor", number(big, "quorvane_kb") / number(big, "floor_kb"), 0.2))
goals.append(("50 MB block, wall time vs floor", number(big, "quorvane_ms") / number(big, "floor_ms"), 0.5))
goals.append(("small files, wall time vs openssl pair (median)",
              statistics.median(number(rows[n], "quorvane_ms") / number(rows[n], "openssl_ms") for n in small),
              0.25))
print()
for text, value, limit in goals:
    print(f"{'met ' if value <= limit else 'MISSED'}  {text}: {value:.2f} (goal <= {limit})")

print()
counts = [(int(n.split("-")[1]), number(rows[n], "quorvane_instr")) for n in rows if n.startswith("blocks-")]
counts.sort()
steps = [(b - a) and (qb - qa) / (b - a) for (a, qa), (b, qb) in zip(counts, counts[1:])]
print("instructions per unrelated block, between successive N: " + ", ".join(f"{s:,.0f}" for s in steps))
spread = max(steps) / min(steps)
print(f"{'met ' if spread <= 1.25 else 'MISSED'}  cost linear in N: per-block cost varies by {spread:.2f}x "
      "across N (goal <= 1.25x)")

startup = float(sys.argv[2])
tool_small = statistics.median(number(rows[n], "quorvane_ms") for n in small)
print(f"\nstart-up alone (a process linked with OpenSSL that only prepares it, as the tool does): {startup} ms, "
      f"{startup / tool_small:.0%} of the tool's median wall time on small files ({tool_small} ms)")
