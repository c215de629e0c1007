#!/usr/bin/env python3
"""Runs the benchmarks with repetitions and prints the goals' ratios from the medians.

bench/ratios.py [BENCHMARK_BINARY] [--repetitions N]
Exits 1 when a goal is missed.
"""
import argparse
import json
import subprocess
import sys

GOALS = [
    # (what, numerator benchmark, denominator benchmark, size, how the ratio must compare, bound)
    ("fillColor throughput / memset", "BM_Memset", "BM_FillColor", "1024/h:1024", ">=", 0.9),
    ("fillColor throughput / memset", "BM_Memset", "BM_FillColor", "4096/h:4096", ">=", 0.9),
    ("getTextureBytes time / memcpy", "BM_GetTextureBytes", "BM_Memcpy", "1024/h:1024", "<=", 2.0),
    ("getTextureBytes time / memcpy", "BM_GetTextureBytes", "BM_Memcpy", "4096/h:4096", "<=", 1.5),
    ("libyuv time / getTextureBytes", "BM_LibyuvARGBToABGR", "BM_GetTextureBytes", "4096/h:4096", ">=", 3.0),
]


def medians(binary, repetitions):
    output = subprocess.run(
        [binary, f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json", "--benchmark_filter=/w:(1024|4096)/h:(1024|4096)$"],
        check=True, capture_output=True, text=True).stdout
    return {run["run_name"]: run for run in json.loads(output)["benchmarks"]
            if run.get("aggregate_name") == "median"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default="build/bench/texture_benchmarks")
    parser.add_argument("--repetitions", type=int, default=7)
    arguments = parser.parse_args()
    runs = medians(arguments.binary, arguments.repetitions)

    missed = False
    print(f"{'ratio (medians)':34} {'size':>11} {'value':>7} {'goal':>7}")
    for what, numerator, denominator, size, compare, bound in GOALS:
        value = runs[f"{numerator}/w:{size}"]["real_time"] / runs[f"{denominator}/w:{size}"]["real_time"]
        met = value >= bound if compare == ">=" else value <= bound
        missed |= not met
        print(f"{what:34} {size.replace('/h:', 'x'):>11} {value:7.2f} {compare}{bound:<5} {'' if met else 'MISSED'}")
    peak = runs["BM_GetTextureBytes/w:4096/h:4096"].get("peakExtraImages")
    if peak is not None:
        met = peak < 1.1
        missed |= not met
        print(f"{'read-back extra peak / image':34} {'4096x4096':>11} {peak:7.2f} {'<1.1':7} {'' if met else 'MISSED'}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
