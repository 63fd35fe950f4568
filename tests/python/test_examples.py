"""The runnable examples run."""

import os
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_quickstart_runs_end_to_end():
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "quickstart.py")],
        capture_output=True, text=True, env=os.environ.copy(), timeout=60,
    )
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "round trip equal: True" in out
    assert "refused: Unsupported filter operator 'in' for retrieve." in out
    assert "ttl '2h' -> 7200 s" in out
    assert "ciphertexts differ: True | both decrypt: True" in out
    assert "batches: [['0', '1', '2'], ['3', '4', '5'], ['6']]" in out
