"""Shared test configuration: engine fixtures are plugins under tests/python/engines."""

import pathlib

import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
_engines = pathlib.Path(__file__).parent / "engines"
pytest_plugins = sorted(
    f"engines.{p.stem}" for p in _engines.glob("fixtures_*.py")
)


# Engines whose test fixtures clear more than the test's own state afterwards:
# every test on such an engine runs in one pytest-xdist worker (its load
# group), one after another, so that no teardown removes what a test running
# beside it has just made. Tests on other engines make databases, buckets,
# mounts and indexes of their own and run on any worker. Engines that tests
# use together share a group (a test has one group).
SHARED_ENGINE_STATE = {
    "redis": ("engine-redis", "redis_client flushes the whole database after each test"),
    "redis-stack": ("engine-redis", "redis_stack_client drops every search index and flushes the database"),
    # the eviction jobs run on the Redis engines too: with the Redis tests
    "celery": ("engine-redis", "celery_app purges the queue, revokes every running task and flushes the results; "
               "its eviction jobs work on the Redis engines, which the Redis fixtures flush"),
    "neo4j": ("engine-neo4j", "neo4j_driver deletes every node and the indexes made meanwhile after each test"),
    "falkordb": ("engine-falkordb", "falkordb_client deletes every graph made while the test ran, whoever made it"),
    "milvus": ("engine-milvus", "milvus_client drops every vorn_test_ collection made while the test ran"),
    "chroma": ("engine-chroma", "the Chroma fixtures delete every vorn-test- collection made while the test ran"),
    "elasticsearch": ("engine-search", "elasticsearch_client deletes every index made while the test ran"),
    "opensearch": ("engine-search", "opensearch_client deletes every index made while the test ran"),
}

# Modules whose tests run in one worker, and why.
SHARED_MODULES = {
    "hostile/test_entry_points.py": (
        "hostile-entry-points",
        "one module fixture runs every group of rows in child processes of its own, four at a time; "
        "spread over workers, each worker would run them all again"),
}


def _dist_given(config):
    """Whether the command line or PYTEST_ADDOPTS chose a distribution mode."""
    import os
    import shlex

    args = [*config.invocation_params.args, *shlex.split(os.environ.get("PYTEST_ADDOPTS", ""))]
    return any(str(a) == "-d" or str(a).startswith("--dist") for a in args)


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """`-n N` alone distributes by load groups (`--dist loadgroup`), so that the
    groups below hold in every parallel run; an explicit `--dist` is kept. A
    worker parses the command line again, so it learns the mode from the
    controller (`pytest_configure_node`)."""
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        if workerinput.get("vorn_dist") == "loadgroup":
            config.option.loadgroup = True
        return
    if not getattr(config.option, "numprocesses", None):
        return
    if getattr(config.option, "dist", "no") == "load" and not _dist_given(config):
        config.option.dist = "loadgroup"


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["vorn_dist"] = node.config.option.dist


def _load_group(item):
    """Adds `xdist_group(name, reason=...)` to a test of the tables above."""
    groups = {}
    for engine in sorted({m.args[0] for m in item.iter_markers("engine") if m.args}):
        if engine in SHARED_ENGINE_STATE:
            name, reason = SHARED_ENGINE_STATE[engine]
            groups.setdefault(name, reason)
    path = item.path.as_posix()
    for suffix, (name, reason) in SHARED_MODULES.items():
        if path.endswith("/" + suffix):
            groups.setdefault(name, reason)
    for name, reason in groups.items():
        item.add_marker(pytest.mark.xdist_group(name, reason=reason))


def pytest_itemcollected(item):
    """Marks every test that reaches an engine fixture (one defined in
    engines/fixtures_<engine>.py, directly or through other fixtures) with
    `engine(<engine>)`, so that `-m "not engine"` leaves out exactly the tests
    that need a running engine. Then puts the tests that cannot run beside
    others into their pytest-xdist load groups (run with `--dist loadgroup`;
    done here, as each test is collected, since pytest-xdist reads the groups
    when collection ends)."""
    _mark_engines([item])
    _load_group(item)


def _mark_engines(items):
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        if info is None:
            continue
        marked = {m.args[0] for m in item.iter_markers("engine") if m.args}
        for name in item.fixturenames:
            for fixturedef in info.name2fixturedefs.get(name, ()):
                module = getattr(fixturedef.func, "__module__", "")
                if module.startswith("engines.fixtures_"):
                    engine = module.removeprefix("engines.fixtures_")
                    if engine not in marked:
                        item.add_marker(pytest.mark.engine(engine))
                        marked.add(engine)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """Lets `engines.support.engine_info` see which test reads engine facts."""
    from engines import support

    support.running_test = item
    try:
        yield
    finally:
        support.running_test = None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    """After each test (its fixtures closed): forget pymilvus's per-loop
    connection managers. It keys them by `id(loop)`, and a later test's new
    loop can get the id of a closed one, inheriting a channel bound to that
    closed loop ("Fail connecting to server")."""
    yield
    manager = sys.modules.get("pymilvus.client.connection_manager")
    if manager is not None and hasattr(manager, "AsyncConnectionManager"):
        manager.AsyncConnectionManager._reset_instance()


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """With `--dist loadgroup`, pytest-xdist (3.8) names a grouped test's
    scope by appending "@<group>" to its node id through an attribute that
    pytest 9 no longer reads (the id lives in `Node._id`): the groups would be
    spread over the workers. Appends it where pytest keeps the id."""
    if not getattr(config.option, "loadgroup", False):
        return
    from _pytest.nodeid import NodeId

    for item in items:
        names = sorted({str(m.args[0] if m.args else m.kwargs.get("name", "default"))
                        for m in item.iter_markers("xdist_group")})
        suffix = "@" + "_".join(names)
        if names and not item.nodeid.endswith(suffix):
            item._id = NodeId.parse(item.nodeid + suffix)


_ADAPTER_MODULE = "vorn_datastore.sql_data_store.adapter.sqlalchemy_adapter"


@pytest.fixture(autouse=True)
def _sqlalchemy_adapter_class_state():
    """The SQL adapter's engine and session are process-wide class attributes,
    set by every relational store built (in store tests, hostile rows and the
    documentation's examples alike): each test leaves them as it found them,
    so a later test in the same worker (the stub check among them) sees the
    module's own state. Nothing is imported for tests that never load it."""
    module = sys.modules.get(_ADAPTER_MODULE)
    saved = {name: vars(module.SQLAlchemyAdapter)[name] for name in ("engine", "db")} if module else None
    yield
    module = sys.modules.get(_ADAPTER_MODULE)
    if module is not None:
        for name in ("engine", "db"):
            setattr(module.SQLAlchemyAdapter, name, saved[name] if saved else None)


def pytest_collection_finish(session):
    """What collection built (the package, the clients, every test module)
    lives until the run ends: out of the collector's reach, each full
    collection a test's allocations trigger scans the test's own objects, not
    hundreds of thousands of module-level ones. Objects made by tests are
    collected as before."""
    import gc

    gc.collect()
    gc.freeze()
