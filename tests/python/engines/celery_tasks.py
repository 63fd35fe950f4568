"""Tasks of the Celery worker started by `scripts/engines/celery` (test support).

The broker and result store are read from `$VORN_ENGINE_DIR/celery.json` when the
worker first needs its configuration, not at import.
"""

import json
import os
import pathlib
import time

from celery import Celery

app = Celery("vorn_engine_smoke", set_as_current=False)


@app.add_defaults
def _configuration() -> dict:
    facts_file = pathlib.Path(os.environ.get("VORN_ENGINE_DIR", "/tmp/vorn-engines")) / "celery.json"
    facts = json.loads(facts_file.read_text())
    return {
        "broker_url": facts["broker_url"],
        "result_backend": facts["result_backend"],
        "task_serializer": "json",
        "result_serializer": "json",
        "accept_content": ["json"],
        "broker_connection_retry_on_startup": True,
        "worker_prefetch_multiplier": 1,
        # a fresh child per task: a job terminated while it still loads the
        # package (a revocation) leaves no half-loaded extension behind
        "worker_max_tasks_per_child": 1,
    }


@app.task(name="vorn_datastore.cache.evict_loop", bind=True)
def evict_loop(self, datastore_config, eviction_strategy_config, check_interval, max_runs=None,
               queue="cache_eviction"):
    """The package's eviction job. The worker starts while the package may still
    be building, so its module is loaded by the first run (in the child process)."""
    from vorn_datastore.cache.vector_cache.eviction_manager import tasks

    return tasks._run_evict_loop(self, datastore_config, eviction_strategy_config, check_interval, max_runs, queue)


@app.task(name="vorn.smoke.add")
def add(a, b):
    """Sum of two values (raises for values that do not add)."""
    return a + b


@app.task(name="vorn.smoke.sleep")
def sleep(seconds: float) -> float:
    """Sleeps, then returns the seconds slept."""
    time.sleep(seconds)
    return seconds
