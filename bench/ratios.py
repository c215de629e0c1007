#!/usr/bin/env python3
"""Runs the benchmarks with repetitions and prints the goals' ratios from the medians.

bench/ratios.py [BENCHMARK_BINARY] [--objc-binary OBJC_ROUTE_BENCHMARK_BINARY] [--repetitions N]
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

# The Objective-C route beside the C++ class; rows without a bound only report.
OBJC_GOALS = [
    ("accessor: message / virtual call", "BM_ObjCAccessorMessage", "BM_CxxAccessor", None, None, None),
    ("empty teardown: route / C++", "BM_ObjCTeardownOfAnEmptyTarget", "BM_CxxTeardownOfAnEmptyTarget",
     None, None, None),
    ("getTextureBytes: route / C++", "BM_ObjCGetTextureBytes", "BM_CxxGetTextureBytes", "1/h:1", None, None),
    ("fillColor time: route / C++", "BM_ObjCFillColor", "BM_CxxFillColor", "1024/h:1024", "<=", 1.1),
    ("fillColor time: route / C++", "BM_ObjCFillColor", "BM_CxxFillColor", "4096/h:4096", "<=", 1.1),
    ("getTextureBytes time: route / C++", "BM_ObjCGetTextureBytes", "BM_CxxGetTextureBytes", "1024/h:1024",
     "<=", 1.1),
    ("getTextureBytes time: route / C++", "BM_ObjCGetTextureBytes", "BM_CxxGetTextureBytes", "4096/h:4096",
     "<=", 1.1),
]


def medians(binary, repetitions, benchmark_filter, *options):
    output = subprocess.run(
        [binary, f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json", f"--benchmark_filter={benchmark_filter}", *options],
        check=True, capture_output=True, text=True).stdout
    return {run["run_name"]: run for run in json.loads(output)["benchmarks"]
            if run.get("aggregate_name") == "median"}


def nanoseconds(run):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale


def print_ratios(runs, goals):
    """Prints one line per goal; True when every bound is met."""
    met_all = True
    for what, numerator, denominator, size, compare, bound in goals:
        suffix = f"/w:{size}" if size else ""
        value = nanoseconds(runs[numerator + suffix]) / nanoseconds(runs[denominator + suffix])
        met = bound is None or (value >= bound if compare == ">=" else value <= bound)
        met_all &= met
        goal = f"{compare}{bound:<5}" if bound is not None else ""
        size_text = size.replace('/h:', 'x') if size else "-"
        print(f"{what:34} {size_text:>11} {value:7.2f} {goal:7} {'' if met else 'MISSED'}")
    return met_all


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default="build/bench/texture_benchmarks")
    parser.add_argument("--objc-binary", default="build/bench/objc_route_benchmarks")
    parser.add_argument("--repetitions", type=int, default=7)
    arguments = parser.parse_args()

    runs = medians(arguments.binary, arguments.repetitions, "/w:(1024|4096)/h:(1024|4096)$")
    print(f"{'ratio (medians)':34} {'size':>11} {'value':>7} {'goal':>7}")
    met = print_ratios(runs, GOALS)
    peak = runs["BM_GetTextureBytes/w:4096/h:4096"].get("peakExtraImages")
    if peak is not None:
        met &= peak < 1.1
        print(f"{'read-back extra peak / image':34} {'4096x4096':>11} {peak:7.2f} {'<1.1':7} "
              f"{'' if peak < 1.1 else 'MISSED'}")

    # Repetitions interleaved, so that the route and the C++ class see the same
    # load from other work on the machine.
    objc_runs = medians(arguments.objc_binary, arguments.repetitions, ".",
                        "--benchmark_enable_random_interleaving=true")
    met &= print_ratios(objc_runs, OBJC_GOALS)
    message = nanoseconds(objc_runs["BM_ObjCAccessorMessage"])
    teardown = (nanoseconds(objc_runs["BM_ObjCTeardownOfAnEmptyTarget"])
                - nanoseconds(objc_runs["BM_CxxTeardownOfAnEmptyTarget"]))
    print(f"a message to an accessor: {message:.1f} ns (a virtual call: "
          f"{nanoseconds(objc_runs['BM_CxxAccessor']):.1f} ns); an empty teardown through the route: "
          f"{teardown:.1f} ns more than in C++")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
