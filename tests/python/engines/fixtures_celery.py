"""Fixture of the Celery engine: a client application on the started worker's
broker; what the test left queued or running is revoked and its results dropped."""

import importlib

import pytest

from engines.support import engine_info, unavailable


@pytest.fixture
def celery_app():
    """`celery.Celery` client of the worker of `scripts/engines/celery`."""
    try:
        celery = importlib.import_module("celery")
        redis = importlib.import_module("redis")
    except ImportError:
        unavailable("celery", 'client library missing: pip install "celery[redis]==5.7.0"')
    info = engine_info("celery")
    app = celery.Celery("vorn-smoke-client", broker=info["broker_url"],
                        backend=info["result_backend"], set_as_current=False)
    app.conf.update(task_serializer="json", result_serializer="json", accept_content=["json"])
    if not app.control.ping(destination=[info["worker"]], timeout=3.0, limit=1):
        app.close()
        unavailable("celery", f"worker {info['worker']} does not answer on {info['broker_url'].split('@')[-1]}")
    try:
        yield app
    finally:
        app.control.purge()
        inspect = app.control.inspect(destination=[info["worker"]], timeout=2.0, limit=1)
        left = set()
        for listing in (inspect.active(), inspect.reserved()):
            left.update(task["id"] for tasks in (listing or {}).values() for task in tasks)
        left.update(entry["request"]["id"]
                    for tasks in (inspect.scheduled() or {}).values() for entry in tasks)
        if left:
            app.control.revoke(sorted(left), terminate=True, signal="SIGKILL")
        results = redis.Redis.from_url(info["result_backend"])
        try:
            results.flushdb()
        finally:
            results.close()
        app.close()


@pytest.fixture
def celery_worker():
    """Node name of the started worker (e.g. for `inspect(destination=[...])`)."""
    return engine_info("celery")["worker"]


# A worker configured as an application would configure one: its app lists
# only the package's tasks module in `include`, and nothing of this test
# suite wraps or re-registers the job.
_INCLUDE_ONLY_WORKER = """
import json, sys
from celery import Celery
info = json.loads(sys.argv[1])
app = Celery("vorn-include-only", broker=info["broker_url"], backend=info["result_backend"],
             include=["vorn_datastore.cache.vector_cache.eviction_manager.tasks"])
app.conf.update(task_serializer="json", result_serializer="json", accept_content=["json"],
                broker_connection_retry_on_startup=True)
app.worker_main(["worker", "-n", sys.argv[2], "-Q", sys.argv[3], "--pool", "prefork", "--concurrency", "2",
                 "--loglevel", "INFO",
                 "--without-gossip", "--without-mingle", "--without-heartbeat"])
"""


@pytest.fixture
def include_only_worker(celery_app, tmp_path):
    """(queue, log path) of a worker process started for the test on the engine's
    broker, serving a queue of its own, whose app only includes
    `vorn_datastore.cache.vector_cache.eviction_manager.tasks`; stopped afterwards."""
    import json
    import os
    import subprocess
    import sys
    import time
    import uuid

    info = engine_info("celery")
    suffix = uuid.uuid4().hex[:10]
    node, queue = f"vorn-include-{suffix}@localhost", f"evict-{suffix}"
    log = tmp_path / "worker.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with open(log, "wb") as out:
        worker = subprocess.Popen([sys.executable, "-c", _INCLUDE_ONLY_WORKER, json.dumps(info), node, queue],
                                  stdout=out, stderr=subprocess.STDOUT, env=env, cwd=tmp_path)
    try:
        deadline = time.monotonic() + 180  # the worker imports the package first
        while not celery_app.control.ping(destination=[node], timeout=1.0, limit=1):
            if worker.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"the include-only worker did not start:\n{log.read_text()}")
        yield queue, log
    finally:
        worker.terminate()
        try:
            worker.wait(timeout=20)
        except subprocess.TimeoutExpired:
            worker.kill()
            worker.wait()
