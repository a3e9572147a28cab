#!/usr/bin/env python3
"""Prints the companions' table and goals as ratios: companions_report.py RESULTS.tsv"""
import csv
import sys

rows = {row["workload"]: row for row in csv.DictReader(open(sys.argv[1]), delimiter="\t")}


def number(name, column):
    return float(rows[name][column])


def ratio(name, column):
    tool, reference = number(name, "tool_" + column), number(name, "reference_" + column)
    return tool / reference if reference else float("inf")


references = {
    "convert-pkcs12": "openssl pkcs12 into pkey, pkcs12 into x509",
    "convert-separate-files": "openssl pkey, cat",
    "explain-one-file": "openssl pkey -noout, x509 -noout",
    "explain-10-files": "each in a folder of its own",
    "explain-100-files": "each in a folder of its own",
    "explain-1000-files": "each in a folder of its own",
    "partner-look-256": "the file alone in its folder",
}
print("| workload | against | instr | reference instr | ratio | ms | reference ms | ratio |")
print("|---|---|---:|---:|---:|---:|---:|---:|")
for name, row in rows.items():
    print(f"| {name} | {references[name]} | {number(name, 'tool_instr'):,.0f} | "
          f"{number(name, 'reference_instr'):,.0f} | {ratio(name, 'instr'):.2f} | {row['tool_ms']} | "
          f"{row['reference_ms']} | {ratio(name, 'ms'):.2f} |")

goals = [
    ("convert a modern PKCS#12, instructions vs the openssl pipeline", ratio("convert-pkcs12", "instr"), 1.0),
    ("convert a modern PKCS#12, median wall time vs the openssl pipeline", ratio("convert-pkcs12", "ms"), 1.0),
    ("convert a key and its chain, instructions vs openssl pkey and cat", ratio("convert-separate-files", "instr"),
     1.5),
    ("convert a key and its chain, median wall time vs openssl pkey and cat", ratio("convert-separate-files", "ms"),
     1.5),
    ("explain one file, instructions vs openssl pkey and x509", ratio("explain-one-file", "instr"), 1.0),
    ("explain one file, median wall time vs openssl pkey and x509", ratio("explain-one-file", "ms"), 1.0),
    ("explain 1000 files of one folder, instructions vs each in a folder of its own",
     ratio("explain-1000-files", "instr"), 1.25),
    ("partner look among 256 candidates, instructions vs the file alone", ratio("partner-look-256", "instr"), 3.0),
]
growth = [number(f"explain-{10 * n}-files", "tool_instr") / number(f"explain-{n}-files", "tool_instr")
          for n in (10, 100)]
goals.append(("explain N files of one folder, instructions per 10x N (worst; 10 is linear)", max(growth), 11.0))
print()
for text, value, limit in goals:
    print(f"{'met ' if value <= limit else 'MISSED'}  {text}: {value:.2f} (goal <= {limit})")
