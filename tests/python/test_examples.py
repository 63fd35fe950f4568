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
    assert "stored 36 chunks, 8 about search" in out
    assert "a01  Vector columns" in out.split("-- databases since 2021")[1].split("--")[0]
    page = out.split("-- page 2 of everything")[1].split("--")[0]
    assert [line.split()[0] for line in page.strip().splitlines()[1:]] == ["a16", "a10", "a26", "a06"]
    assert "a02  Redis as a cache" in out.split("-- fuzzy: a sentence")[1].split("--")[0]
    assert "a14  Vector search" in out.split("-- fuzzy filter")[1].split("--")[0]
    only_db = out.split("-- the same, only among databases")[1].split("--")[0]
    assert "score" in only_db and all("databases" in line for line in only_db.strip().splitlines())
    assert "-- after deleting the security chunks: 32 chunks" in out
    assert "-- after clear: 0 chunks" in out
    assert "round trip equal: True" in out
    assert "refused: Unsupported filter operator 'in' for retrieve." in out
    assert "ttl '2h' -> 7200 s" in out
    assert "ciphertexts differ: True | both decrypt: True" in out
    assert "batches: [['0', '1', '2'], ['3', '4', '5'], ['6']]" in out
