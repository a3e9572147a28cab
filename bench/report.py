#!/usr/bin/env python3
"""Prints the benchmark's table and its goals as ratios: report.py RESULTS.tsv STARTUP_MS CAT_MS"""
import csv
import statistics
import sys

rows = {row["workload"]: row for row in csv.DictReader(open(sys.argv[1]), delimiter="\t")}
startup_ms, cat_ms = float(sys.argv[2]), float(sys.argv[3])


def number(row, column):
    return float(row[column]) if row[column] not in ("", "-") else None


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def cell(value):
    return f"{value:,.0f}" if value is not None else "-"


print("| workload | floor instr | Quorvane instr | ratio | floor ms | Quorvane ms | openssl pair ms | "
      "floor peak KB | Quorvane peak KB | memory ratio |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for name, row in rows.items():
    fi, qi = number(row, "floor_instr"), number(row, "quorvane_instr")
    fk, qk = number(row, "floor_kb"), number(row, "quorvane_kb")
    print(f"| {name} | {cell(fi)} | {cell(qi)} | {ratio(qi, fi)} | {row['floor_ms']} | {row['quorvane_ms']} | "
          f"{row['openssl_ms']} | {cell(fk)} | {cell(qk)} | {ratio(qk, fk)} |")


def worst(names, column_a, column_b, base=None):
    return max(number(rows[n], column_a) / number(rows[base or n], column_b) for n in names)


small = ["rsa2048-aes256", "ec-p256-aes256", "rsa4096-des3"]
other_ciphers = ["same-key-des-cbc", "same-key-rc2-cbc", "same-key-rc4", "same-key-idea-cbc"]
big = rows["big-block-50mb"]
goals = [
    ("small files, instructions vs floor (worst)", worst(small, "quorvane_instr", "floor_instr"), 0.25),
    ("small files, median wall time vs floor (worst)", worst(small, "quorvane_ms", "floor_ms"), 0.75),
    ("small files, peak memory vs floor (worst)", worst(small, "quorvane_kb", "floor_kb"), 0.9),
]
for name in other_ciphers:
    goals.append((f"{name[len('same-key-'):].upper()}, instructions vs floor on the same key under AES-256-CBC",
                  number(rows[name], "quorvane_instr") / number(rows["same-key-aes-256-cbc"], "floor_instr"), 0.5))
goals.append(("10 000 unrelated blocks, instructions vs floor",
              number(rows["blocks-10000"], "quorvane_instr") / number(rows["blocks-10000"], "floor_instr"), 0.08))
goals.append(("50 MB block, wall time vs cat reading the file once", number(big, "quorvane_ms") / cat_ms, 3.0))
print()
for text, value, limit in goals:
    print(f"{'met ' if value <= limit else 'MISSED'}  {text}: {value:.2f} (goal <= {limit})")

print()
counts = sorted((int(n.split("-")[1]), number(rows[n], "quorvane_instr")) for n in rows if n.startswith("blocks-"))
steps = [(qb - qa) / (b - a) for (a, qa), (b, qb) in zip(counts, counts[1:])]
print("instructions per unrelated block, between successive N: " + ", ".join(f"{s:,.0f}" for s in steps))
spread = max(steps) / min(steps)
print(f"{'met ' if spread <= 1.25 else 'MISSED'}  cost linear in N: per-block cost varies by {spread:.2f}x "
      "across N (goal <= 1.25x)")

tool_small = statistics.median(number(rows[n], "quorvane_ms") for n in small)
print(f"\ncat reading the 50 MB file once: {cat_ms} ms")
print(f"start-up alone (a process linked with OpenSSL that only prepares it, as the tool does): {startup_ms} ms, "
      f"{startup_ms / tool_small:.0%} of the tool's median wall time on small files ({tool_small} ms)")
