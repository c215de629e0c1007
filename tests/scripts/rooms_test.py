#!/usr/bin/env python3
"""Each room of platform/ includes only the public headers and the rooms below
it; texture/ includes no test hook; nothing in platform/ includes texture/.
Usage: rooms_test.py SOURCE_DIR"""
import pathlib
import re
import sys

# Bottom first. The two devices sit side by side: neither includes the other.
ROOMS = ["objects", "memory", "corefoundation", "metal", "corevideo",
         ("devices/software", "devices/vulkan"), "testing"]
RANK = {}
for rank, rooms in enumerate(ROOMS):
    for room in rooms if isinstance(rooms, tuple) else (rooms,):
        RANK[room] = rank

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path):
    """The room of a path relative to platform/, or None."""
    for room in sorted(RANK, key=len, reverse=True):
        if path == room or path.startswith(room + "/"):
            return room
    return None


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
            elif other != own and RANK[other] >= RANK[own]:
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
