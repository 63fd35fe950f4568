"""The runnable examples run."""

import os
import pathlib
import subprocess
import sys

import pytest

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


def _run(name, *args, env=None):
    result = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True,
                            env={**os.environ, **(env or {})}, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_key_value_cache_example_runs(tmp_path):
    out = _run("key_value_cache.py", str(tmp_path / "cache"))
    assert "a typo, matched by edit distance: {'sky': 'clear', 'max': 21}" in out
    assert "expired: None" in out
    assert "forecast [20, 21, 22] then [20, 21, 22]; computed 1 time(s)" in out
    assert "keys on disk: 1" in out and "after clear: 0" in out


def test_relational_store_example_runs(tmp_path):
    out = _run("relational_store.py", f"sqlite:///{tmp_path}/shop.db")
    assert "pro customers: ['ann@example.com', 'cy@example.com']" in out
    assert "stored email is ciphertext: True" in out
    assert "plans: {'pro': 3}" in out
    assert "delete without conditions refused:" in out
    assert "raw SQL is read-only: ValueError" in out


@pytest.mark.engine("redis-stack")
def test_engine_store_example_runs_on_redis():
    from engines.support import engine_info

    out = _run("engine_store.py", env={"REDIS_URL": engine_info("redis-stack")["url"]})
    assert "stored 5 chunks" in out
    assert "newest about search: ['n4', 'n1']" in out
    assert out.split("nearest since 2020: ")[1].startswith("[('n1', ")
    assert "databases since 2025: 2" in out
    assert "after deleting search: 2 chunks" in out


@pytest.mark.engine("neo4j")
def test_graph_store_example_runs_on_neo4j():
    from engines.support import engine_info

    info = engine_info("neo4j")
    out = _run("graph_store.py", env={"NEO4J_URI": info["uri"], "NEO4J_USER": info["user"],
                                      "NEO4J_PASSWORD": info["password"]})
    assert out.splitlines()[:3] == ["Vienna -> Budapest: 240 km", "Budapest -> Belgrade: 380 km",
                                    "Ulm -> Vienna: 590 km"]
    assert "within two hops of Ulm: ['Budapest', 'Ulm', 'Vienna'] (2 relationships)" in out
