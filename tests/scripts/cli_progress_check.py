"""--progress on a terminal and off it: under a pseudo-terminal of a given
width every drawn line fits in it (no wrap) and the bar ends at 100%; with
stderr redirected to a file nothing is written. For load, layers and save.

usage: cli_progress_check.py PXPSD WORKDIR
"""
import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios

PXPSD, WORK = sys.argv[1:3]


def psd(path, width, height):
    """An RGB file with one layer, raw data, written with pxpsd save."""
    ppm = path + ".ppm"
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + bytes((x * 7) % 256 for x in range(width * height * 3)))
    subprocess.run([PXPSD, "save", ppm, path, "--layer", ppm + ":one"], check=True)
    return ppm


def on_terminal(args, columns):
    """stderr (and stdout) on a pseudo-terminal `columns` wide; what it shows."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    p = subprocess.Popen([PXPSD, *args], stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    return p.wait(), shown.decode("utf-8", "replace")


def main():
    failures = []
    src = os.path.join(WORK, "in.psd")
    ppm = psd(src, 300, 200)
    long_name = os.path.join(WORK, "a-rather-long-file-name-that-will-not-fit-in-a-narrow-terminal.png")
    cases = [
        ("load", ["load", src, long_name, "--progress"]),
        ("layers", ["layers", src, os.path.join(WORK, "export"), "--progress"]),
        ("save", ["save", ppm, os.path.join(WORK, "out.psd"), "--progress"]),
    ]
    for what, args in cases:
        for columns in (12, 30, 80):
            status, shown = on_terminal(args, columns)
            # Each redraw starts with a carriage return; the terminal
            # turns newlines into CR LF.
            draws = [d for line in shown.replace("\r\n", "\n").split("\n") for d in line.split("\r") if d]
            visible = [d.replace("\x1b[K", "") for d in draws]
            if status != 0:
                failures.append(f"{what} at {columns} columns: exit {status}: {shown!r}")
            elif not visible or not visible[-1].endswith("100%"):
                failures.append(f"{what} at {columns} columns: no bar ending at 100%: {shown!r}")
            elif any(len(v) >= columns for v in visible):
                failures.append(f"{what} at {columns} columns: a line of {max(map(len, visible))} characters")
        with open(os.path.join(WORK, "log"), "wb") as log:
            p = subprocess.run([PXPSD, *args], stdout=subprocess.DEVNULL, stderr=log)
        with open(os.path.join(WORK, "log"), "rb") as log:
            logged = log.read()
        if p.returncode != 0 or logged:
            failures.append(f"{what} with stderr in a file: exit {p.returncode}, logged {logged!r}")
    for f in failures:
        print("FAIL", f)
    print(f"progress: {len(cases)} commands, {len(failures)} failures")
    return 1 if failures else 0


sys.exit(main())
