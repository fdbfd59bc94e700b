#!/usr/bin/env python3
"""How long a few header bytes keep the command busy.

For every .psd/.psb under the given folders, writes two copies whose header
claims 2^31 - 1 rows (the height field at offset 14) or columns (the width
field at offset 18), runs `pxpsd info`, `load`, `load --render` and `layers`
on each, and prints the slowest runs. A run still going after the time
limit is stopped and counted. Exits 1 when any run took longer than the
bound (one second unless --bound says otherwise).

    header_side_mutations.py [--bound SECONDS] BUILD/bin/pxpsd DIR...
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

FIELDS = (("height", 14), ("width", 18))
LIMIT = 10  # seconds a run may take before it is stopped


def documents(folders):
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if name.lower().endswith((".psd", ".psb")):
                yield os.path.join(folder, name)


def commands(path, work):
    png = os.path.join(work, "out.png")
    yield "info", ["info", path]
    yield "load", ["load", path, png]
    yield "load --render", ["load", "--render", path, png]
    yield "layers", ["layers", path, os.path.join(work, "out")]


def timed(pxpsd, args):
    start = time.monotonic()
    try:
        status = subprocess.run([pxpsd] + args, capture_output=True, timeout=LIMIT).returncode
    except subprocess.TimeoutExpired:
        status = "stopped"
    return time.monotonic() - start, status


def mutated(data, offset):
    copy = bytearray(data)
    copy[offset : offset + 4] = b"\x7f\xff\xff\xff"
    return copy


def main(argv):
    bound = 1.0
    if len(argv) > 1 and argv[0] == "--bound":
        bound, argv = float(argv[1]), argv[2:]
    if len(argv) < 2:
        sys.exit(__doc__)
    pxpsd, folders = argv[0], argv[1:]
    runs = []
    work = tempfile.mkdtemp(prefix="pxpsd-sides-")
    try:
        path = os.path.join(work, "in.psd")
        for source in documents(folders):
            with open(source, "rb") as f:
                data = f.read()
            if len(data) < 26 or data[:4] != b"8BPS":
                continue
            for field, offset in FIELDS:
                with open(path, "wb") as f:
                    f.write(mutated(data, offset))
                for command, args in commands(path, work):
                    seconds, status = timed(pxpsd, args)
                    runs.append((seconds, os.path.basename(source), field, command, status))
                    shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    runs.sort(reverse=True)
    slow = [r for r in runs if r[0] > bound or r[4] == "stopped"]
    print(f"{len(runs)} runs, {len(slow)} over {bound:g} s")
    for seconds, name, field, command, status in runs[:10]:
        print(f"{seconds:8.3f} s  {command:14} {field:6} exit {status}  {name}")
    return 1 if slow else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
