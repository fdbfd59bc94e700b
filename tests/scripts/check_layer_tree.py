#!/usr/bin/python3
"""Compares the module's layer tree with psd-tools' on every file of the
wild manifest ($PXPSD_WILD, else /work/shared/wild) that has groups: per
record that psd-tools shows, the name, whether it shows (with its
folders) and the record index of its folder.

usage: check_layer_tree.py HOST
"""
import json
import os
import subprocess
import sys
import warnings

warnings.simplefilter("ignore")
import logging
logging.disable(logging.CRITICAL)
from psd_tools import PSDImage


def ours(host, path):
    r = subprocess.run([host, path, "tree:"], capture_output=True, text=True)
    if r.returncode != 0:
        return None, r.stderr.strip()
    rows = {}
    for line in r.stdout.splitlines():
        index, kind, visible, parent, name = line.split("\t", 4)
        rows[int(index)] = (name, int(visible), int(parent))
    return rows, ""


def theirs(path):
    psd = PSDImage.open(path)
    records = psd._record.layer_and_mask_information.layer_info
    records = records.layer_records if records is not None else []
    index = {id(r): i for i, r in enumerate(records)}
    rows = {}
    for layer in psd.descendants():
        i = index.get(id(layer._record))
        if i is None:
            continue
        parent = layer.parent
        p = index.get(id(parent._record), -1) if parent is not None and parent is not psd else -1
        rows[i] = (layer.name, int(layer.is_visible()), p)
    return rows


def main():
    host = sys.argv[1]
    wild = os.environ.get("PXPSD_WILD", "/work/shared/wild")
    manifest = json.load(open(os.path.join(wild, "manifest.json")))
    checked = agreed = 0
    for entry in manifest["files"]:
        if not entry.get("layer_kinds", {}).get("group"):
            continue
        path = os.path.normpath(os.path.join(wild, entry["file"]))
        mine, note = ours(host, path)
        try:
            ref = theirs(path)
        except Exception as e:  # the reference cannot read it
            print("skip %s: %s" % (entry["file"], e))
            continue
        checked += 1
        if mine is None:
            print("FAIL %s: %s" % (entry["file"], note))
            continue
        diffs = [(i, mine.get(i), ref[i]) for i in sorted(ref) if mine.get(i) != ref[i]]
        if diffs:
            print("DIFF %s: %d records, first %s" % (entry["file"], len(diffs), diffs[:3]))
        else:
            agreed += 1
    print("layer tree: %d of %d files with groups agree with psd-tools" % (agreed, checked))
    return 0 if agreed == checked else 1


if __name__ == "__main__":
    sys.exit(main())
