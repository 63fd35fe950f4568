"""Smoke test of Celery on its Redis broker: task round trips through a real
worker, the worker's list of running tasks, and revoking."""

import time

import pytest

pytestmark = pytest.mark.engine("celery")


def wait_for(condition, seconds=15.0, every=0.2):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(every)


def tasks_of(listing: dict | None, worker: str) -> list[dict]:
    return (listing or {}).get(worker, [])


@pytest.mark.parametrize(
    ("args", "expected"),
    [((2, 3), 5), (("chunk-", "7"), "chunk-7"), (([1], [2, 3]), [1, 2, 3])],
)
def test_task_round_trip(celery_app, args, expected):
    result = celery_app.send_task("vorn.smoke.add", args=args)
    assert result.get(timeout=15) == expected
    assert result.state == "SUCCESS"


def test_failing_task_reports_its_error(celery_app):
    result = celery_app.send_task("vorn.smoke.add", args=(1, "x"))
    with pytest.raises(TypeError):
        result.get(timeout=15)
    assert result.state == "FAILURE"


def test_running_task_is_listed_and_revoked(celery_app, celery_worker):
    worker = celery_worker
    result = celery_app.send_task("vorn.smoke.sleep", args=(60,))
    inspect = celery_app.control.inspect(destination=[worker], timeout=2.0, limit=1)

    def running():
        return [t for t in tasks_of(inspect.active(), worker) if t["id"] == result.id]

    listed = wait_for(running)
    assert listed, "the sleeping task never showed as active"
    assert (listed[0]["name"], listed[0]["args"]) == ("vorn.smoke.sleep", [60])

    celery_app.control.revoke(result.id, terminate=True)
    assert wait_for(lambda: result.state == "REVOKED"), result.state
    assert wait_for(lambda: not running())


def test_waiting_task_revoked_before_it_runs(celery_app, celery_worker):
    worker = celery_worker
    result = celery_app.send_task("vorn.smoke.add", args=(1, 1), countdown=2)
    inspect = celery_app.control.inspect(destination=[worker], timeout=2.0, limit=1)
    scheduled = wait_for(lambda: [e for e in tasks_of(inspect.scheduled(), worker)
                                  if e["request"]["id"] == result.id])
    assert scheduled, "the delayed task never showed as scheduled"

    celery_app.control.revoke(result.id)
    assert wait_for(lambda: result.state == "REVOKED"), result.state
    time.sleep(2.5)  # past the countdown: a revoked task must not have run
    assert result.state == "REVOKED"
