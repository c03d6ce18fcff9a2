"""The profile-guided build's training step (cmake/profile.cmake), run on a stand-in training.

A training that fails or hangs must not stop the build, must leave no counts for the final
objects to be compiled with, and must leave no stamp, so that the next build trains again.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

PROFILE_SCRIPT = Path(__file__).resolve().parents[1] / "cmake" / "profile.cmake"
CMAKE = shutil.which("cmake")
pytestmark = pytest.mark.skipif(CMAKE is None, reason="needs cmake")

# Each stand-in training writes the counts of one object, as an instrumented module does while
# it runs, then ends as its row says.
WRITE_COUNTS = """\
import sys, time
from pathlib import Path
counts = Path(sys.argv[1]) / "src" / "step.cpp.gcda"
counts.parent.mkdir(parents=True, exist_ok=True)
counts.write_text("fresh")
"""


@pytest.mark.parametrize("ending, limit, trained", [
    ("sys.exit(0)", 600, True),
    ("sys.exit(3)", 600, False),
    # Killed at the time limit.
    ("time.sleep(600)", 1, False),
])
def test_only_a_training_that_succeeds_leaves_counts_and_the_stamp(tmp_path, ending, limit,
                                                                  trained):
    training, final = tmp_path / "training_objects", tmp_path / "final_objects"
    for objects in (training, final):
        (objects / "src").mkdir(parents=True)
        (objects / "src" / "step.cpp.gcda").write_text("stale")
    stamp, mark = tmp_path / "profile.stamp", tmp_path / "profile_mark.h"
    stamp.write_text("")  # left by an earlier training that succeeded
    mark.write_text("")
    untouched = 10**18  # 2001: long before any training here
    os.utime(mark, ns=(untouched, untouched))
    script = tmp_path / "training.py"
    script.write_text(WRITE_COUNTS + textwrap.dedent(ending) + "\n")

    done = subprocess.run(
        [CMAKE, f"-DPYTHON={sys.executable}", f"-DSCRIPT={script}", f"-DMODULE_DIR={training}",
         f"-DTRAINING_OBJECTS={training}", f"-DFINAL_OBJECTS={final}", f"-DTIMEOUT={limit}",
         f"-DSTAMP={stamp}", f"-DMARK={mark}", "-P", str(PROFILE_SCRIPT)],
        capture_output=True, text=True, timeout=120)

    assert done.returncode == 0, done.stderr
    final_counts = final / "src" / "step.cpp.gcda"
    if trained:
        assert final_counts.read_text() == "fresh"
        assert stamp.exists()
        # The final objects' precompiled header takes in the mark: touching it compiles them again.
        assert mark.stat().st_mtime_ns != untouched
        assert "without a profile" not in done.stderr
    else:
        assert not final_counts.exists() and not (training / "src" / "step.cpp.gcda").exists()
        assert not stamp.exists(), "a failed training must be retried by the next build"
        assert mark.stat().st_mtime_ns == untouched
        assert "building without a profile" in done.stderr
