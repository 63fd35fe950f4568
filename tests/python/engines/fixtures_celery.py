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
