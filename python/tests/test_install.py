"""`cmake --install` puts a package that finds the kernel and the module by
itself, under Debian's layout of the prefix."""

import os
import shutil
import subprocess
import sys

import pytest

BUILD = os.environ.get("PXPSD_BUILD_DIR")

SCRIPT = """
import sys, numpy as np, pxpsd, pxpsd.pillow
from PIL import Image
assert pxpsd.__file__.startswith(sys.argv[1]), pxpsd.__file__
image = np.arange(6 * 5 * 3, dtype=np.uint16).reshape(6, 5, 3) * 300
pxpsd.save("x.psd", image)
with pxpsd.open("x.psd") as doc:
    assert (doc.composite() == image).all()
with Image.open("x.psd") as im:
    assert im.size == (5, 6)
print("ok")
"""


@pytest.mark.skipif(not BUILD or shutil.which("cmake") is None, reason="needs PXPSD_BUILD_DIR and cmake")
def test_installed_package_stands_alone(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True, capture_output=True)
    package = prefix / "lib/python3/dist-packages/pxpsd"
    assert (package / "__init__.py").is_file() and (package / "pillow.py").is_file()
    assert list(package.glob("_pxpsd*.so")) and list(package.glob("*.pyi"))
    env = {k: v for k, v in os.environ.items() if k not in ("PXPSD_MODULE_DIR", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONPATH"] = str(prefix / "lib/python3/dist-packages")
    # Nothing of the build tree may be reached: no paths into it, its RPATH checked below.
    out = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(package)], cwd=tmp_path, env=env, capture_output=True, text=True
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    so = next(package.glob("_pxpsd*.so"))
    dynamic = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True).stdout
    assert "$ORIGIN" in dynamic and BUILD not in dynamic
