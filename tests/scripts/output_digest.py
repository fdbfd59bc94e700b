#!/usr/bin/env python3
"""Digests of everything the command writes for a set of documents.

Runs one pxpsd binary over every .psd/.psb under the given folders with the
commands users run (info --json, load to PNG and PAM at 1 and 4 threads,
load --render and --stored, layers, and a save of the loaded composite and
of the layers export) and prints one line per (file, command): exit status,
SHA-256 of each output, and a digest of stderr with the temporary paths
taken out. Two binaries' digests are compared with --compare A B, which
lists every line that differs.

    output_digest.py run BUILD/bin/pxpsd OUT.txt DIR...
    output_digest.py compare OLD.txt NEW.txt
"""
import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 120


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()[:16]


def tree_digest(folder):
    if not os.path.isdir(folder):
        return "-"
    parts = []
    for name in sorted(os.listdir(folder)):
        parts.append(f"{name}={sha(os.path.join(folder, name))}")
    return hashlib.sha256(";".join(parts).encode()).hexdigest()[:16]


def clean_stderr(text, work):
    text = text.replace(work, "WORK")
    text = re.sub(r"\.pxpsd-[A-Za-z0-9]+", ".pxpsd-X", text)
    return text.strip()


def run(binary, args, work):
    try:
        p = subprocess.run([binary] + args, capture_output=True, timeout=TIMEOUT,
                           cwd=work)
        err = clean_stderr(p.stderr.decode("utf-8", "replace"), work)
        out = hashlib.sha256(p.stdout).hexdigest()[:16] if p.stdout else "-"
        return p.returncode, out, err
    except subprocess.TimeoutExpired:
        return "timeout", "-", ""


def digest_file(binary, path):
    lines = []
    work = tempfile.mkdtemp(prefix="digest-")
    try:
        def record(name, args, outputs):
            rc, out, err = run(binary, args, work)
            hashes = []
            for o in outputs:
                full = os.path.join(work, o)
                if os.path.isdir(full):
                    hashes.append(tree_digest(full))
                elif os.path.exists(full):
                    hashes.append(sha(full))
                else:
                    hashes.append("-")
            errh = hashlib.sha256(err.encode()).hexdigest()[:12]
            lines.append(f"{path}\t{name}\trc={rc}\tout={out}\t{' '.join(hashes)}\terr={errh}\t{err[:160]!r}")

        record("info-json", ["info", path, "--json"], [])
        record("info", ["info", path], [])
        record("load-png-t1", ["load", path, "a.png", "--threads", "1"], ["a.png"])
        record("load-pam-t4", ["load", path, "a.pam", "--threads", "4"], ["a.pam"])
        record("load-png-t4", ["load", path, "b.png", "--threads", "4"], ["b.png"])
        record("load-pam-t1", ["load", path, "b.pam", "--threads", "1"], ["b.pam"])
        record("load-render", ["load", path, "r.png", "--render"], ["r.png"])
        record("load-render-pam", ["load", path, "r.pam", "--render", "--threads", "4"], ["r.pam"])
        record("load-stored", ["load", path, "s.pam", "--stored"], ["s.pam"])
        record("load-layer0", ["load", path, "l0.png", "--layer", "0"], ["l0.png"])
        record("layers", ["layers", path, "L"], ["L"])
        if os.path.exists(os.path.join(work, "a.png")):
            record("save-png", ["save", "a.png", "s.psd"], ["s.psd"])
        if os.path.isdir(os.path.join(work, "L")):
            record("save-from-layers", ["save", "--from-layers", "L", "fl.psd"], ["fl.psd"])
            record("save-from-layers-t1", ["save", "--from-layers", "L", "fl1.psd", "--threads", "1"], ["fl1.psd"])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return lines


def documents(folders):
    found = []
    for folder in folders:
        for root, _, names in os.walk(folder):
            for n in names:
                if n.lower().endswith((".psd", ".psb")):
                    found.append(os.path.realpath(os.path.join(root, n)))
    return sorted(set(found))


def main_run(binary, out, folders):
    binary = os.path.realpath(binary)
    files = documents(folders)
    jobs = int(os.environ.get("DIGEST_JOBS", os.cpu_count() or 4))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {pool.submit(digest_file, binary, f): f for f in files}
        for fut in concurrent.futures.as_completed(futures):
            results[futures[fut]] = fut.result()
    with open(out, "w") as f:
        for path in files:
            for line in results[path]:
                f.write(line + "\n")
    print(f"{len(files)} documents, {sum(len(v) for v in results.values())} lines -> {out}")


def main_compare(old, new):
    def load(p):
        table = {}
        with open(p) as f:
            for line in f:
                cols = line.rstrip("\n").split("\t")
                table[(cols[0], cols[1])] = line.rstrip("\n")
        return table
    a, b = load(old), load(new)
    differ = 0
    for key in sorted(set(a) | set(b)):
        if a.get(key) != b.get(key):
            differ += 1
            print("-", a.get(key))
            print("+", b.get(key))
    print(f"{differ} of {len(set(a) | set(b))} lines differ")
    return 1 if differ else 0


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "run":
        main_run(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(main_compare(sys.argv[2], sys.argv[3]))
    else:
        print(__doc__)
        sys.exit(2)
