#!/usr/bin/env python3
"""Each room of platform/ includes only the public headers and the rooms below
it, never a sibling's; inside platform/devices/vulkan/ its own rooms keep the
same rule; texture/ includes no test hook; nothing in platform/ includes
texture/. Usage: rooms_test.py SOURCE_DIR"""
import pathlib
import re
import sys

# Bottom first; a tuple is of siblings, which include nothing of each other.
# The devices' seam (devices/) is below both devices and Core Video.
ROOMS = ["objects", "memory", "corefoundation", "metal", "devices",
         ("devices/software", "devices/vulkan", "corevideo"), "diagnostics", "testing"]
# The rooms inside devices/vulkan/, bottom first; its own files sit on top.
# The driver workarounds need nothing of the device: the entry points are given to them.
VULKAN_ROOMS = [("api", "workarounds"), "device", "queue", "image", "choice"]

# room: (rank, the top room it is in, rank inside that room)
PLACE = {}
for rank, rooms in enumerate(ROOMS):
    for room in rooms if isinstance(rooms, tuple) else (rooms,):
        PLACE[room] = (rank, room, len(VULKAN_ROOMS) if room == "devices/vulkan" else 0)
for inner, rooms in enumerate(VULKAN_ROOMS):
    for room in rooms if isinstance(rooms, tuple) else (rooms,):
        PLACE["devices/vulkan/" + room] = (PLACE["devices/vulkan"][0], "devices/vulkan", inner)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path):
    """The room of a path relative to platform/, or None."""
    for room in sorted(PLACE, key=len, reverse=True):
        folder = pathlib.PurePosixPath(path).parent.as_posix()
        if folder == room or folder.startswith(room + "/") and room != "devices":
            return room
    return None


def below(other, own):
    """Whether room `other` is below room `own`."""
    rank, top, inner = PLACE[own]
    other_rank, other_top, other_inner = PLACE[other]
    return other_rank < rank or (other_top == top and other_inner < inner)


def main():
    root = pathlib.Path(sys.argv[1])
    faults = []
    for source in sorted((root / "platform").rglob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        own = room_of(source.relative_to(root / "platform").as_posix())
        if own is None:
            faults.append(f"{source}: in no room")
            continue
        for included in INCLUDE.findall(source.read_text()):
            if included.startswith("texture/") or included.startswith("LunvarisTexture/texture/"):
                faults.append(f"{source}: includes {included}, above the platform")
            if not included.startswith("platform/"):
                continue
            other = room_of(included[len("platform/"):])
            if other is None:
                faults.append(f"{source}: includes {included}, in no room")
            elif other != own and not below(other, own):
                faults.append(f"{source} ({own}) includes {included} ({other}), not a room below")
    for source in sorted((root / "texture").rglob("*.cpp")):
        for included in INCLUDE.findall(source.read_text()):
            if included.startswith("platform/testing/"):
                faults.append(f"{source}: includes the test hooks")
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print("every include points at the public headers or a room below")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
