"""An interrupted command leaves no temporary file behind and keeps an
existing output as it was: each signal is sent once the temporary file it
must remove exists (a staged output beside OUT, a staged export folder, a
copy of standard input in TMPDIR, a staged copy of standard output), and the
command must die of that signal (the shell's 128 + N)."""
import os
import signal
import struct
import subprocess
import sys
import time

pxpsd, work = sys.argv[1], sys.argv[2]


def write_raw_psd(path, width, height):
    """An RGB 8-bit document of noise stored raw: quick to write, slow
    enough to pack as PNG on one thread that a signal finds it half done."""
    head = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, height, width, 8, 3)
    with open(path, "wb") as f:
        f.write(head + struct.pack(">III", 0, 0, 0) + struct.pack(">H", 0))
        f.write(os.urandom(width * height * 3))


def wait_for(folder, prefix, proc, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if any(n.startswith(prefix) for n in os.listdir(folder)):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.001)
    return False


failures = []


def check(label, ok, detail=""):
    if not ok:
        failures.append(f"{label}: {detail}")


def fresh(name):
    folder = os.path.join(work, name)
    os.mkdir(folder)
    return folder


big = os.path.join(work, "big.psd")
write_raw_psd(big, 4000, 3000)
with open(big, "rb") as f:
    big_bytes = f.read()
old = b"the previous output\n"

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE]

for sig in SIGNALS:
    # A file load: the staged output sits beside OUT.
    label = f"load to a file, {sig.name}"
    tmp, outdir = fresh(f"tmp-file-{sig.name}"), fresh(f"out-file-{sig.name}")
    out = os.path.join(outdir, "out.png")
    with open(out, "wb") as f:
        f.write(old)
    env = dict(os.environ, TMPDIR=tmp)
    proc = subprocess.Popen([pxpsd, "load", big, out, "--threads", "1", "--png-level", "9"], env=env, stderr=subprocess.PIPE)
    if not wait_for(outdir, ".out.png.pxpsd-", proc):
        check(label, False, "the staged output never appeared (or the load ended first)")
        proc.kill()
        proc.wait()
        continue
    proc.send_signal(sig)
    proc.wait()
    check(label, proc.returncode == -sig, f"ended with {proc.returncode}, not killed by the signal")
    check(label, os.listdir(outdir) == ["out.png"], f"left {sorted(os.listdir(outdir))}")
    check(label, os.listdir(tmp) == [], f"left {os.listdir(tmp)} in TMPDIR")
    with open(out, "rb") as f:
        check(label, f.read() == old, "the existing OUT changed")

    # A pipe: the copy of standard input sits in TMPDIR while the pipe stays open.
    label = f"load from a pipe, {sig.name}"
    tmp, outdir = fresh(f"tmp-pipe-{sig.name}"), fresh(f"out-pipe-{sig.name}")
    out = os.path.join(outdir, "out.png")
    env = dict(os.environ, TMPDIR=tmp)
    proc = subprocess.Popen([pxpsd, "load", "-", out], env=env, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(big_bytes[: 1 << 20])
    proc.stdin.flush()
    found = wait_for(tmp, ".input.pxpsd-", proc)
    check(label, found, "no copy of standard input appeared")
    proc.send_signal(sig)
    proc.wait()
    proc.stdin.close()
    check(label, proc.returncode == -sig, f"ended with {proc.returncode}, not killed by the signal")
    check(label, os.listdir(tmp) == [], f"left {os.listdir(tmp)} in TMPDIR")
    check(label, os.listdir(outdir) == [], f"left {os.listdir(outdir)} beside OUT")

    # An export: the staged folder, with the files already written in it,
    # goes; a previous export in DIR stays.
    label = f"layers export, {sig.name}"
    tmp, parent = fresh(f"tmp-layers-{sig.name}"), fresh(f"out-layers-{sig.name}")
    previous = os.path.join(parent, "export")
    os.mkdir(previous)
    with open(os.path.join(previous, "layers.json"), "wb") as f:
        f.write(old)
    env = dict(os.environ, TMPDIR=tmp)
    proc = subprocess.Popen([pxpsd, "layers", big, previous, "--threads", "1"], env=env, stderr=subprocess.PIPE)
    if wait_for(parent, ".export.pxpsd-", proc):
        proc.send_signal(sig)
    proc.wait()
    check(label, proc.returncode == -sig, f"ended with {proc.returncode}, not killed by the signal")
    check(label, os.listdir(parent) == ["export"], f"left {sorted(os.listdir(parent))}")
    check(label, os.listdir(previous) == ["layers.json"], f"the previous export became {os.listdir(previous)}")
    check(label, os.listdir(tmp) == [], f"left {os.listdir(tmp)} in TMPDIR")

# A reader of standard output that goes away: the command meets SIGPIPE
# itself while it copies the staged output there.
label = "standard output closed early"
tmp = fresh("tmp-stdout")
env = dict(os.environ, TMPDIR=tmp)
proc = subprocess.Popen([pxpsd, "load", big, "-", "--format", "png"], env=env, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
proc.stdout.read(1)
proc.stdout.close()
proc.wait()
check(label, proc.returncode == -signal.SIGPIPE, f"ended with {proc.returncode}")
check(label, os.listdir(tmp) == [], f"left {os.listdir(tmp)} in TMPDIR")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
