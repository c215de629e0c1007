#!/usr/bin/python3
"""Runs the benchmarks over the sweep of sizes and prints every ratio of the
library to its baseline, from the medians of the repetitions of one run.

bench/ratios.py [BENCHMARK_BINARY] [--objc-binary OBJC_ROUTE_BENCHMARK_BINARY]
                [--ffmpeg-binary FFMPEG_BENCHMARK_BINARY] [--repetitions N] [--plot FILE]

Then the shared device's rows, GL's, the Vulkan device's copy mode beside its linear
mode, the driver workaround's, FFmpeg's encoding from the pixel buffer, and the
Objective-C route beside the C++ class. Pin it to one core (taskset -c N).
--plot draws throughput against size for the library and its baselines into FILE
(Debian's python3-matplotlib). Exits 1 when a goal is missed.
"""
import argparse
import json
import os
import subprocess
import sys
import time

SIZES = [(256, 256), (640, 480), (1024, 1024), (1920, 1080), (2048, 2048), (3840, 2160), (4096, 4096),
         (8192, 8192)]
BENCHMARKS = ["BM_FillColor", "BM_Memset", "BM_Wmemset", "BM_GetTextureBytes", "BM_Memcpy",
              "BM_FirstGetTextureBytes", "BM_LibyuvARGBToABGR", "BM_Create", "BM_VulkanCreate",
              "BM_VulkanFillColor", "BM_VulkanGetTextureBytes", "BM_VulkanDeviceCreation"]
MIN_TIME = 0.1  # seconds per repetition of a row
# Measured on a 15-core AMD EPYC VM: seconds per repetition of everything below.
SECONDS_PER_REPETITION = 43


def every_size(bound):
    return {size: bound for size in SIZES}


# (what, numerator, denominator, goals by size: (comparison, bound)). A median
# is a row's time; "BM_FirstGetTextureBytes:mallocMemcpy" is the baseline that
# the same child process measured.
RATIOS = [
    ("fillColor throughput / memset", "BM_Memset", "BM_FillColor", every_size((">=", 0.9))),
    ("getTextureBytes time / memcpy", "BM_GetTextureBytes", "BM_Memcpy",
     {**every_size(("<=", 1.0)), (256, 256): ("<=", 1.5)}),
    ("first read-back / malloc+memcpy", "BM_FirstGetTextureBytes", "BM_FirstGetTextureBytes:mallocMemcpy",
     {(4096, 4096): ("<=", 1.2), (8192, 8192): ("<=", 1.2)}),
    # Where the library's kernels stand against the tuned ones they are measured
    # against: above 1 the library's own is faster.
    ("fillColor throughput / wmemset", "BM_Wmemset", "BM_FillColor", {}),
    ("libyuv ARGBToABGR / getTextureBytes", "BM_LibyuvARGBToABGR", "BM_GetTextureBytes", {}),
]

# The Vulkan device (rows BM_Vulkan..., at 1024x1024 and 4096x4096) beside the
# software device (every other row) and the same baselines.
VULKAN_RATIOS = [
    ("Vulkan: create + teardown / software", "BM_VulkanCreate", "BM_Create", {(1024, 1024): ("<=", 2.0)}),
    ("Vulkan: fill throughput / memset", "BM_Memset", "BM_VulkanFillColor", {(4096, 4096): (">=", 0.9)}),
    ("Vulkan: read-back time / memcpy", "BM_VulkanGetTextureBytes", "BM_Memcpy",
     {(4096, 4096): ("<=", 1.5)}),
]
VULKAN_SIZES = [(1024, 1024), (4096, 4096)]

# A GL frame (a clear and a triangle) drawn into the texture and read by the
# host, against the same frame into a renderbuffer of GL's own read with
# glReadPixels (RGBA); then the GL example's whole picture, which only reports,
# and the frame's draw alone into either target: the share of the reference that
# the draw is, which the base address's ratio cannot go below.
# Unpinned, as the shared device's rows: llvmpipe draws with threads of its own.
GL_BENCHMARKS = ["BM_GlFrameIntoTexture", "BM_GlFrameIntoTextureGetTextureBytes", "BM_GlFrameReadPixels",
                 "BM_GlPictureIntoTexture", "BM_GlPictureIntoTextureGetTextureBytes", "BM_GlPictureReadPixels",
                 "BM_GlDrawIntoTexture", "BM_GlDrawIntoRenderbuffer"]
GL_GOALS = [
    ("GL frame 1920x1080, base address / glReadPixels", "BM_GlFrameIntoTexture/w:1920/h:1080",
     "BM_GlFrameReadPixels/w:1920/h:1080", ("<=", 0.5)),
    ("the same, getTextureBytes / glReadPixels", "BM_GlFrameIntoTextureGetTextureBytes/w:1920/h:1080",
     "BM_GlFrameReadPixels/w:1920/h:1080", ("<=", 0.75)),
    ("GL picture, base address / glReadPixels", "BM_GlPictureIntoTexture/w:1920/h:1080",
     "BM_GlPictureReadPixels/w:1920/h:1080", None),
    ("the same, getTextureBytes / glReadPixels", "BM_GlPictureIntoTextureGetTextureBytes/w:1920/h:1080",
     "BM_GlPictureReadPixels/w:1920/h:1080", None),
    ("GL draw alone, texture / renderbuffer", "BM_GlDrawIntoTexture/w:1920/h:1080",
     "BM_GlDrawIntoRenderbuffer/w:1920/h:1080", None),
    ("GL draw alone / renderbuffer + glReadPixels", "BM_GlDrawIntoRenderbuffer/w:1920/h:1080",
     "BM_GlFrameReadPixels/w:1920/h:1080", None),
]

# The shared device as renderers use it: (what, numerator, denominator, goal).
# A name is a row's median time; "name:whole_s" its counter (the loop with its
# final wait); "max(a, b)" the slower of two rows; a name ending in "@no-driver"
# comes from the run where the loader finds no driver; a goal of None only
# reports.
SHARED_DEVICE_BENCHMARKS = ["BM_RendererLoop", "BM_FramesInFlight", "BM_PlaceboFrames", "BM_MakeAndEndOneTarget"]
SHARED_DEVICE_GOALS = [
    ("renderer loop, 100 submits: shared / own queue", "BM_RendererLoop/queue:0/iterations:20/manual_time",
     "BM_RendererLoop/queue:1/iterations:20/manual_time", ("<=", 2.0)),
    ("the same with its final wait", "BM_RendererLoop/queue:0/iterations:20/manual_time:whole_s",
     "BM_RendererLoop/queue:1/iterations:20/manual_time:whole_s", ("<=", 1.1)),
    # The goals with a draw that scales a picture (draw:1); with four clears
    # (draw:0), which only move memory, as the read-back does, they only report.
    ("frames in flight (scale): fps / serial fps", "BM_FramesInFlight/mode:0/draw:1",
     "BM_FramesInFlight/mode:1/draw:1", (">=", 1.25)),
    ("frames in flight (scale): fps / bound", "max(BM_FramesInFlight/mode:2/draw:1, BM_FramesInFlight/mode:3/draw:1)",
     "BM_FramesInFlight/mode:1/draw:1", (">=", 0.85)),
    ("frames in flight (clears): fps / serial fps", "BM_FramesInFlight/mode:0/draw:0",
     "BM_FramesInFlight/mode:1/draw:0", None),
    ("frames in flight (clears): fps / bound", "max(BM_FramesInFlight/mode:2/draw:0, BM_FramesInFlight/mode:3/draw:0)",
     "BM_FramesInFlight/mode:1/draw:0", None),
    # libplacebo's frames (a scale from 480x270 to 1920x1080, then the host's
    # read-back), each an access through the access calls, against the same
    # loop marked with taken values and the host's barrier submission; and two
    # targets in flight through the access calls against that serial loop. The
    # goals: the renderer's loop for the first, the blit's for the second. The
    # renderer waits in lavapipe for the device to be idle (see
    # PlaceboBenchmarks.cpp), so no host keeps two of its frames in flight there.
    ("libplacebo render: end of access / barrier", "BM_PlaceboFrames/scale:0/loop:0",
     "BM_PlaceboFrames/scale:0/loop:1", ("<=", 1.0)),
    ("libplacebo blit: end of access / barrier", "BM_PlaceboFrames/scale:1/loop:0",
     "BM_PlaceboFrames/scale:1/loop:1", None),
    ("libplacebo blit in flight: fps / serial fps", "BM_PlaceboFrames/scale:1/loop:0",
     "BM_PlaceboFrames/scale:1/loop:2", (">=", 1.25)),
    ("libplacebo render in flight: fps / serial", "BM_PlaceboFrames/scale:0/loop:0",
     "BM_PlaceboFrames/scale:0/loop:2", None),
    ("make+end 64x64: Vulkan / software", "BM_MakeAndEndOneTarget/device:1", "BM_MakeAndEndOneTarget/device:0",
     ("<=", 2.0)),
    ("the same, loader without driver / software", "BM_MakeAndEndOneTarget/device:2@no-driver",
     "BM_MakeAndEndOneTarget/device:0@no-driver", ("<=", 1.2)),
]

# The Vulkan device's copy mode, forced, beside its linear mode and beside one
# buffer-to-image copy submitted by the benchmark (rows named as the shared
# device's; "name:fill_s" and "name:upload_s" are the fill row's counters).
# A process of their own, as each row ends the process's device; pinned, as
# the sweep: the library waits for each copy, so nothing overlaps.
COPY_MODE_BENCHMARKS = ["BM_ReadBackAfterRendererHold", "BM_CopyModeFill", "BM_BufferToImageCopy"]
COPY_MODE_GOALS = [
    goal
    for size, label in (("w:1920/h:1080", "1920x1080"), ("w:3840/h:2160", "3840x2160"))
    for goal in [
        (f"read-back after a hold, copy / linear {label}", f"BM_ReadBackAfterRendererHold/{size}/mode:1/manual_time",
         f"BM_ReadBackAfterRendererHold/{size}/mode:0/manual_time", ("<=", 2.2)),
        # The same work on both sides reads 1 give or take the noise; a second
        # copy would read about 2.
        (f"upload after a fill / buffer-to-image {label}", f"BM_CopyModeFill/{size}/sample:1:upload_s",
         f"BM_BufferToImageCopy/{size}/manual_time", ("<=", 1.1)),
        (f"fill, hold, wait / fill alone (copy) {label}", f"BM_CopyModeFill/{size}/sample:1",
         f"BM_CopyModeFill/{size}/sample:0", None),
        (f"fill after a hold / fill alone (copy) {label}", f"BM_CopyModeFill/{size}/sample:1:fill_s",
         f"BM_CopyModeFill/{size}/sample:0", None),
    ]
]

# Lossless encoding of 1920x1080 frames with FFmpeg (ffmpeg_benchmarks, pinned:
# one encoder thread): from the pixel buffer against getTextureBytes plus
# libyuv's swizzle back to B, G, R, A, with the same encoder. The goal is on
# ffvhuff, whose encoding is quick enough for the copy and the swizzle to
# count; beside ffv1's it only reports.
FFMPEG_BENCHMARKS = ["BM_EncodeFromPixelBuffer", "BM_EncodeFromTextureBytes"]
FFMPEG_GOALS = [
    ("ffvhuff 1920x1080: pixel buffer / read-back", "BM_EncodeFromPixelBuffer/codec:0/w:1920/h:1080",
     "BM_EncodeFromTextureBytes/codec:0/w:1920/h:1080", ("<=", 0.9)),
    ("ffv1 1920x1080: pixel buffer / read-back", "BM_EncodeFromPixelBuffer/codec:1/w:1920/h:1080",
     "BM_EncodeFromTextureBytes/codec:1/w:1920/h:1080", None),
]

# The driver workaround's cost to a renderer on a device of its own
# (bench/WorkaroundBenchmarks.cpp): its calls through the handle's
# vkGetInstanceProcAddr (the wrapper, where the device's driver needs it) over
# the loader's own. Unpinned, as the shared device's rows: lavapipe's submit
# thread runs beside the host. They only report.
WORKAROUND_BENCHMARKS = ["BM_DestroyDoneSemaphores", "BM_SubmitAndWait"]
WORKAROUND_DESTROYS = [
    (f"{what}: wrapper / loader", f"BM_DestroyDoneSemaphores/through:{{}}/semaphores:{count}/idle:{idle}"
     "/iterations:3000/manual_time", count)
    for what, count, idle in (("semaphore destroy, driver done", 1, 1),
                              ("semaphore destroy, at once after its wait", 1, 0),
                              ("64 destroys of one submission, driver done", 64, 1))
]
WORKAROUND_GOALS = [(what, row.format(1), row.format(0), None) for what, row, _ in WORKAROUND_DESTROYS] + [
    ("submission and its wait: wrapper / loader", "BM_SubmitAndWait/through:1", "BM_SubmitAndWait/through:0",
     None)]


def print_workaround_destroys(seconds):
    """The time of one destroy through each, beside the ratios."""
    for what, row, count in WORKAROUND_DESTROYS:
        try:
            wrapper, loader = (seconds[row.format(through)] / count * 1e9 for through in (1, 0))
        except KeyError:
            continue
        print(f"  {what.split(':')[0]}: {wrapper:.0f} ns a destroy through the wrapper, {loader:.0f} ns through the loader")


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


def medians(binary, repetitions):
    """Median seconds of every row and size, and the read-back's peak memory by size."""
    pattern = "^(" + "|".join(BENCHMARKS) + ")(/|$)"
    output = subprocess.run(
        [binary, f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
         f"--benchmark_min_time={MIN_TIME}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    seconds = {}
    peaks = {}
    for run in json.loads(output)["benchmarks"]:
        if run.get("aggregate_name", "median" if repetitions == 1 else None) != "median":
            continue
        name = run["run_name"].split("/iterations:")[0].replace("/manual_time", "")
        if "/" not in name:  # a row without a size: the Vulkan device's creation
            seconds[(name, None)] = run["real_time"] * {"ms": 1e-3, "us": 1e-6}[run["time_unit"]]
            continue
        benchmark, width, height = name.split("/")
        size = (int(width[2:]), int(height[2:]))
        assert run["time_unit"] == "us"
        seconds[(benchmark, size)] = run["real_time"] * 1e-6
        if "mallocMemcpy_s" in run:
            seconds[(benchmark + ":mallocMemcpy", size)] = run["mallocMemcpy_s"]
        if "peakExtraImages" in run:
            peaks[size] = run["peakExtraImages"]
    return seconds, peaks


def objc_medians(binary, repetitions):
    # Repetitions interleaved, so that the route and the C++ class see the same
    # load from other work on the machine.
    output = subprocess.run(
        [binary, f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json", "--benchmark_filter=.", "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True, text=True).stdout
    return {run["run_name"]: run for run in json.loads(output)["benchmarks"]
            if run.get("aggregate_name", "median" if repetitions == 1 else None) == "median"}


def shared_device_medians(binary, repetitions, pattern, environment=None, suffix="", pinned=False):
    """Median seconds of the shared device's rows, and of their counters in seconds."""
    # Unpinned unless asked: frames in flight overlap the driver's threads with
    # the host's read-back, which one core cannot do.
    output = subprocess.run(
        [binary, f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
         f"--benchmark_min_time={MIN_TIME}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        check=True, capture_output=True, text=True, env={**os.environ, **(environment or {})},
        preexec_fn=None if pinned else lambda: os.sched_setaffinity(0, range(os.cpu_count()))).stdout
    seconds = {}
    for run in json.loads(output)["benchmarks"]:
        if run.get("aggregate_name", "median" if repetitions == 1 else None) != "median":
            continue
        if run.get("error_occurred"):
            continue
        name = run["run_name"] + suffix
        seconds[name] = run["real_time"] * {"ms": 1e-3, "us": 1e-6}[run["time_unit"]]
        for counter in ("whole_s", "fill_s", "upload_s"):
            if counter in run:
                seconds[run["run_name"] + ":" + counter + suffix] = run[counter]
    return seconds


def print_shared_device_ratios(seconds, goals=SHARED_DEVICE_GOALS):
    """Prints one line per goal; True when every goal is met."""
    def value_of(key):
        if key.startswith("max("):
            return max(seconds[part.strip()] for part in key[4:-1].split(","))
        return seconds[key]
    met_all = True
    for what, numerator, denominator, goal in goals:
        try:
            value = value_of(numerator) / value_of(denominator)
        except KeyError:
            print(f"{what:44} (no Vulkan device here)")
            continue
        if goal is None:
            print(f"{what:44} {value:7.2f}")
            continue
        compare, bound = goal
        met = value >= bound if compare == ">=" else value <= bound
        met_all &= met
        print(f"{what:44} {value:7.2f}  {compare} {bound}" + ("" if met else " MISSED"))
    return met_all


def nanoseconds(run):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale


def print_ratios(ratios, sizes, seconds):
    """Prints one line per ratio and size; True when every goal is met."""
    met_all = True
    for what, numerator, denominator, goals in ratios:
        for size in sizes:
            value = seconds[(numerator, size)] / seconds[(denominator, size)]
            goal = goals.get(size)
            verdict = ""
            if goal is not None:
                compare, bound = goal
                met = value >= bound if compare == ">=" else value <= bound
                met_all &= met
                verdict = f"{compare} {bound:<4}" + ("" if met else " MISSED")
            print(f"{what:36} {size[0]:>4}x{size[1]:<4} {value:7.2f}  {verdict}")
    return met_all


def print_objc_ratios(runs):
    """Prints one line per goal of the route; True when every bound is met."""
    met_all = True
    for what, numerator, denominator, size, compare, bound in OBJC_GOALS:
        suffix = f"/w:{size}" if size else ""
        value = nanoseconds(runs[numerator + suffix]) / nanoseconds(runs[denominator + suffix])
        met = bound is None or (value >= bound if compare == ">=" else value <= bound)
        met_all &= met
        goal = f"{compare} {bound}" if bound is not None else ""
        size_text = size.replace('/h:', 'x') if size else "-"
        print(f"{what:36} {size_text:>9} {value:7.2f}  {goal}" + ("" if met else " MISSED"))
    return met_all


def plot(seconds, path):
    try:
        import matplotlib
    except ImportError:
        sys.exit("--plot needs matplotlib: apt-get install python3-matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    panels = [
        ("Solid fill", [("fillColor", "BM_FillColor", "-"), ("memset (reused buffer)", "BM_Memset", "--"),
                        ("glibc wmemset (same memory)", "BM_Wmemset", ":")]),
        ("Steady read-back", [("getTextureBytes", "BM_GetTextureBytes", "-"),
                              ("memcpy (reused buffer)", "BM_Memcpy", "--"),
                              ("libyuv ARGBToABGR (reused buffer)", "BM_LibyuvARGBToABGR", ":")]),
        ("First read-back of a fresh process", [
            ("getTextureBytes", "BM_FirstGetTextureBytes", "-"),
            ("malloc + memcpy", "BM_FirstGetTextureBytes:mallocMemcpy", "--")]),
    ]
    megapixels = [w * h / 1e6 for w, h in SIZES]
    figure, axes = pyplot.subplots(1, len(panels), figsize=(15, 4.5))
    for axis, (title, lines) in zip(axes, panels):
        for label, key, style in lines:
            throughput = [w * h * 4 / seconds[(key, (w, h))] / 1e9 for w, h in SIZES]
            axis.plot(megapixels, throughput, style, marker="o", label=label)
        axis.set_xscale("log")
        axis.set_xticks(megapixels)
        axis.set_xticklabels([f"{w}x{h}" for w, h in SIZES], rotation=60, fontsize=8)
        axis.set_title(title)
        axis.grid(True, alpha=0.3)
        axis.set_ylabel("GB/s (image bytes per second)")
        axis.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    print(f"throughput against size: {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default="build/bench/texture_benchmarks")
    parser.add_argument("--objc-binary", default="build/bench/objc_route_benchmarks")
    parser.add_argument("--ffmpeg-binary", default="build/bench/ffmpeg_benchmarks")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--plot", metavar="FILE", help="draw throughput against size into FILE (PNG)")
    arguments = parser.parse_args()

    minutes = SECONDS_PER_REPETITION * arguments.repetitions / 60
    print(f"{len(BENCHMARKS)} benchmarks over {len(SIZES)} sizes (the Vulkan device's at {len(VULKAN_SIZES)}) x "
          f"{arguments.repetitions} repetitions, then the Objective-C route: about {minutes:.0f} minutes.",
          flush=True)
    started = time.monotonic()
    seconds, peaks = medians(arguments.binary, arguments.repetitions)

    print(f"{'ratio (medians)':36} {'size':>9} {'value':>7}  goal")
    missed = not print_ratios(RATIOS, SIZES, seconds)
    if ("BM_VulkanDeviceCreation", None) in seconds:
        missed |= not print_ratios(VULKAN_RATIOS, VULKAN_SIZES, seconds)
        print(f"{'Vulkan device object (process device kept)':36} {'-':>9} "
              f"{seconds[('BM_VulkanDeviceCreation', None)] * 1e3:7.1f}  ms (no goal)")
    else:
        print("no Vulkan device here: its rows are left out")
    peak = peaks.get((4096, 4096))
    if peak is not None:
        met = peak < 1.1
        missed |= not met
        print(f"{'read-back extra peak / image':36} {'4096x4096':>9} {peak:7.2f}  < 1.1" + ("" if met else " MISSED"))

    shared = shared_device_medians(arguments.binary, arguments.repetitions,
                                   "^(" + "|".join(SHARED_DEVICE_BENCHMARKS) + ")/")
    # The software device forced (no loader opened) and the platform's choice
    # where the loader finds no driver, in one process.
    shared.update(shared_device_medians(arguments.binary, arguments.repetitions,
                                        "^BM_MakeAndEndOneTarget/device:[02]$",
                                        {"VK_ICD_FILENAMES": "/nonexistent"}, "@no-driver"))
    missed |= not print_shared_device_ratios(shared)
    copy_mode = shared_device_medians(arguments.binary, arguments.repetitions,
                                      "^(" + "|".join(COPY_MODE_BENCHMARKS) + ")/", pinned=True)
    missed |= not print_shared_device_ratios(copy_mode, COPY_MODE_GOALS)
    gl = shared_device_medians(arguments.binary, arguments.repetitions, "^(" + "|".join(GL_BENCHMARKS) + ")/")
    missed |= not print_shared_device_ratios(gl, GL_GOALS)
    workaround = shared_device_medians(arguments.binary, arguments.repetitions,
                                       "^(" + "|".join(WORKAROUND_BENCHMARKS) + ")/")
    missed |= not print_shared_device_ratios(workaround, WORKAROUND_GOALS)
    print_workaround_destroys(workaround)
    if os.path.exists(arguments.ffmpeg_binary):
        encoding = shared_device_medians(arguments.ffmpeg_binary, arguments.repetitions,
                                         "^(" + "|".join(FFMPEG_BENCHMARKS) + ")/", pinned=True)
        missed |= not print_shared_device_ratios(encoding, FFMPEG_GOALS)
    else:
        print(f"no {arguments.ffmpeg_binary}: the FFmpeg rows are left out")

    objc_runs = objc_medians(arguments.objc_binary, arguments.repetitions)
    missed |= not print_objc_ratios(objc_runs)
    message = nanoseconds(objc_runs["BM_ObjCAccessorMessage"])
    teardown = (nanoseconds(objc_runs["BM_ObjCTeardownOfAnEmptyTarget"])
                - nanoseconds(objc_runs["BM_CxxTeardownOfAnEmptyTarget"]))
    print(f"a message to an accessor: {message:.1f} ns (a virtual call: "
          f"{nanoseconds(objc_runs['BM_CxxAccessor']):.1f} ns); an empty teardown through the route: "
          f"{teardown:.1f} ns more than in C++")
    print(f"took {(time.monotonic() - started) / 60:.1f} minutes")
    if arguments.plot:
        plot(seconds, arguments.plot)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
