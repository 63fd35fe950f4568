"""RedisDataStore: construction from a URL or a client, counting, filter
translation with the index's field types, capability registration with
encryption, and closing only an owned client."""

import logging

import pytest

from engines.support import engine_info
from redis_support import drop_redis_index, own_index_name
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import QueryFilter
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException

redis = pytest.importorskip("redis.asyncio")

from vorn_datastore.data_store.redis import RedisDataStore, RedisFulltextCapability  # noqa: E402

STACK = pytest.mark.engine("redis-stack")


def unreachable_client():
    from redis.asyncio.retry import Retry
    from redis.backoff import NoBackoff

    return redis.Redis(host="127.0.0.1", port=1, retry=Retry(NoBackoff(), 0), socket_connect_timeout=0.5)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"client": "sync"}, TypeError, "`client` must be an instance of Redis, got Redis"),
        ({"client": {}, "url": "redis://127.0.0.1:6379"}, TypeError, "`client` must be an instance of Redis, got dict"),
        ({"url": ""}, ValueError, "Please provide either `url` or `client` when initializing RedisDataStore."),
        ({}, ValueError, "Please provide either `url` or `client` when initializing RedisDataStore."),
        ({"url": "http://127.0.0.1:6379"}, ConnectionError, "Failed to connect to Redis: "),
        ({"url": "redis://127.0.0.1:notaport"}, ConnectionError, "Failed to connect to Redis: "),
    ],
)
def test_construction_refusals(kwargs, error, message):
    import redis as sync_redis

    if kwargs.get("client") == "sync":
        kwargs = {"client": sync_redis.Redis(host="127.0.0.1", port=1)}
    with pytest.raises(error) as caught:
        RedisDataStore("docs", **kwargs)
    assert str(caught.value).startswith(message)
    if error is ConnectionError:
        assert caught.value.__cause__ is not None


async def test_given_client_is_used_and_url_ignored_and_never_closed():
    client = unreachable_client()
    store = RedisDataStore("docs", url="::not a url::", client=client)
    assert store.client is client and store._owns_client is False and store.index_name == "docs"
    closed = []

    async def counting_close():
        closed.append(True)

    client.aclose = counting_close
    await store.close()
    assert closed == []


async def test_url_client_is_owned_and_closed_each_time():
    store = RedisDataStore("docs", url="redis://127.0.0.1:1/0")
    assert isinstance(store.client, redis.Redis) and store._owns_client is True
    closed = []
    original = store.client.aclose

    async def counting_close():
        closed.append(True)
        await original()

    store.client.aclose = counting_close
    await store.close()
    await store.close()
    assert closed == [True, True]


def test_capabilities_and_accessors():
    store = RedisDataStore("docs", client=unreachable_client())
    first = store.supported_capabilities
    assert first == [CapabilityType.FULLTEXT, CapabilityType.VECTOR]
    first.clear()
    assert store.supported_capabilities == [CapabilityType.FULLTEXT, CapabilityType.VECTOR]
    with pytest.raises(NotRegisteredException):
        store.fulltext
    for name in ("graph", "hybrid", "file"):
        with pytest.raises(NotSupportedException):
            getattr(store, name)


@pytest.mark.parametrize("given, used", [(None, "docs"), ("", "docs"), ("other", "other")])
def test_fulltext_registration_index_name(given, used):
    store = RedisDataStore("docs", client=unreachable_client())
    assert store.with_fulltext(index_name=given) is store
    capability = store.fulltext
    assert isinstance(capability, RedisFulltextCapability)
    assert capability.index_name == used and capability.client is store.client
    assert capability._default_batch_size is None
    store.with_fulltext()
    assert store.fulltext is not capability and store.registered_capabilities == [CapabilityType.FULLTEXT]


async def test_unreachable_server_fails_the_count_with_the_size_error(caplog):
    store = RedisDataStore("docs", client=unreachable_client())
    with caplog.at_level(logging.ERROR), pytest.raises(RuntimeError, match="^Failed to get size: ") as caught:
        await store.get_size()
    assert isinstance(caught.value.__cause__, redis.ConnectionError)
    assert "Failed to get size from datastore index 'docs': " in caplog.text


# --- against the search server ----------------------------------------------------------------


@pytest.fixture
async def store(redis_stack_own):
    name = own_index_name("store")
    store = RedisDataStore(name, client=redis_stack_own).with_fulltext()
    try:
        yield store
    finally:
        await drop_redis_index(redis_stack_own, name)


async def load(store, chunks):
    from redis_support import wait_indexed

    await store.fulltext.create(chunks)
    await wait_indexed(store.client, store.index_name, len(chunks))


CHUNKS = [Chunk(id=f"c{i}", content=f"text {i}", metadata={"score": i, "flag": i % 2 == 0, "lang": "en" if i < 3 else "de"})
          for i in range(6)]


@STACK
async def test_missing_index_is_a_size_error_not_zero(store):
    with pytest.raises(RuntimeError, match="^Failed to get size: "):
        await store.get_size()


@STACK
@pytest.mark.parametrize(
    "filters, count",
    [
        (None, 6),
        (QueryFilter(filters=[]), 6),
        (F.gte("metadata.score", 4), 2),
        (F.gte("metadata.score", 4).to_query_filter(), 2),
        (F.eq("metadata.flag", True), 3),
        (F.and_(F.eq("metadata.lang", "de"), F.eq("metadata.flag", False)), 2),
        (F.in_("metadata.lang", ["fr"]), 0),
    ],
)
async def test_counts(store, filters, count):
    await load(store, CHUNKS)
    assert await store.get_size(filters) == count


@STACK
async def test_translation_reads_the_index_types(store):
    await load(store, CHUNKS)
    assert store.translate_query_filter(None) is None
    assert store.translate_query_filter(QueryFilter(filters=[])) is None
    # a boolean on a TAG field, a number on a NUMERIC field
    assert store.translate_query_filter(F.eq("metadata.flag", True)) == "@metadata_flag:{1}"
    assert store.translate_query_filter(F.eq("metadata.score", 2)) == "@metadata_score:[2 2]"


@STACK
async def test_translation_without_an_index_falls_back_to_no_types(store, caplog):
    with caplog.at_level(logging.WARNING):
        text = store.translate_query_filter(F.eq("metadata.score", 2))
    assert text
    warning = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert warning and warning[0].getMessage().startswith(
        f"Failed to retrieve filterable fields from index '{store.index_name}'. Falling back to empty field list. Error: ")
    assert warning[0].exc_info is not None
    # the translator's own refusal reaches the caller unchanged
    with pytest.raises(TypeError, match="requires numeric value"):
        store.translate_query_filter(F.gt("metadata.score", "high"))


@STACK
async def test_wrong_password_is_refused(redis_stack_own):
    from redis.asyncio.retry import Retry
    from redis.backoff import NoBackoff

    from engines.support import engine_info

    info = engine_info("redis-stack")
    client = redis.Redis(host=info["host"], port=info["port"], password="not-the-password", retry=Retry(NoBackoff(), 0))
    store = RedisDataStore(own_index_name("refused"), client=client)
    try:
        with pytest.raises(RuntimeError, match="^Failed to get size: ") as caught:
            await store.get_size()
        assert isinstance(caught.value.__cause__, redis.AuthenticationError)
    finally:
        await client.aclose()


@STACK
async def test_url_store_reaches_the_server(redis_stack_own):
    from engines.support import engine_info

    info = engine_info("redis-stack")
    name = own_index_name("url")
    store = RedisDataStore(name, url=f"redis://:{info['password']}@{info['host']}:{info['port']}/0").with_fulltext()
    try:
        await load(store, CHUNKS[:2])
        assert await store.get_size() == 2
    finally:
        await drop_redis_index(redis_stack_own, name)
        await store.close()


@STACK
@pytest.mark.parametrize("encrypt_first", [True, False])
async def test_encryption_before_or_after_registration(redis_stack_own, encrypt_first):
    from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCMEncryptor

    name = own_index_name("enc")
    store = RedisDataStore(name, client=redis_stack_own)
    encryptor = AESGCMEncryptor(b"k" * 32)
    if encrypt_first:
        store.with_encryption(encryptor, ["content"]).with_fulltext()
    else:
        store.with_fulltext().with_encryption(encryptor, ["content"])
    try:
        await load(store, [Chunk(id="a", content="secret words", metadata={"n": 1})])
        stored = await redis_stack_own.hget(f"{name}::a", "content")
        assert b"secret" not in stored
        assert encryptor.decrypt(stored.decode()) == "secret words"
        [chunk] = await store.fulltext.retrieve(F.eq("metadata.n", 1))
        assert chunk.content == "secret words"
    finally:
        await drop_redis_index(redis_stack_own, name)


class ServerFeed:
    """What the server receives that names one index, from its MONITOR feed
    (every connection: the store's client and the separate one its schema read
    opens), read on a thread."""

    def __init__(self, index):
        import threading

        import redis as sync_redis

        info = engine_info("redis-stack")
        self.index, self.lines, self.sources, self.ready = index, [], [], threading.Event()
        self.conn = sync_redis.Redis(host=info["host"], port=info["port"], password=info["password"])
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        assert self.ready.wait(5)

    def _read(self):
        with self.conn.monitor() as feed:
            self.ready.set()
            for entry in feed.listen():
                command = entry.get("command", "")
                if command == f"ECHO {self.index}-done":
                    return
                if self.index in command:
                    self.lines.append(command.split(" ")[0])
                    self.sources.append(f"{entry.get('client_address')}:{entry.get('client_port')}")

    def close(self):
        self.conn.execute_command("ECHO", f"{self.index}-done")
        self.thread.join(5)
        self.conn.close()

    async def taken(self, marker):
        """The commands received before the marker (an ECHO naming the index)."""
        import asyncio

        self.conn.execute_command("ECHO", f"{self.index}-{marker}")
        for _ in range(200):
            if any(line == "ECHO" for line in self.lines):
                break
            await asyncio.sleep(0.01)
        got = [line for line in self.lines if line != "ECHO"]
        self.last_sources = [src for src, line in zip(self.sources, self.lines) if line != "ECHO"]
        self.lines[:], self.sources[:] = [], []
        # a script the server did not hold yet (a new server, or its scripts
        # flushed) is sent once more by its text
        return [line for i, line in enumerate(got) if not (line == "EVAL" and i and got[i - 1] == "EVALSHA")]


# A count's field read as the server sees it: the script, and the FT.INFO it
# runs (the feed shows a script's own commands after the script; from the
# second count of an index on, the count's FT.SEARCH runs in the script too).
READ = ["EVALSHA", "FT.INFO"]


@STACK
async def test_every_filtered_count_reads_the_schema_again(store):
    # the store keeps no field definitions: each translation reads them, so a
    # field another client adds or changes is seen at once
    await load(store, CHUNKS)
    feed = ServerFeed(store.index_name)
    try:
        assert await store.get_size(F.gte("metadata.score", 4)) == 2
        assert await feed.taken(1) == READ + ["FT.SEARCH"]
        for _ in range(3):
            assert await store.get_size(F.eq("metadata.flag", True)) == 3
        assert await feed.taken(2) == (READ + ["FT.SEARCH"]) * 3
        await store.client.execute_command("FT.ALTER", store.index_name, "SCHEMA", "ADD", "metadata_rank", "NUMERIC")
        assert await store.get_size(F.gte("metadata.rank", 1)) == 0
        assert await feed.taken(3) == ["FT.ALTER"] + READ + ["FT.SEARCH"]
        # other fields, the same query: the search sent beside the read answers
        await store.client.execute_command("FT.ALTER", store.index_name, "SCHEMA", "ADD", "metadata_size", "NUMERIC")
        assert await store.get_size(F.eq("metadata.flag", True)) == 3
        assert await feed.taken(4) == ["FT.ALTER"] + READ + ["FT.SEARCH"]
        with pytest.raises(RuntimeError, match="is not a field of Redis index"):
            await store.get_size(F.eq("metadata.nosuch", 1))
        assert await feed.taken(5) == READ
    finally:
        feed.close()


@STACK
@pytest.mark.parametrize("filters", [F.gte("metadata.score", 4), F.and_(F.eq("metadata.lang", "de"), F.eq("metadata.flag", False)),
                                     F.or_(F.eq("metadata.flag", True), F.lt("metadata.score", 1))])
async def test_a_count_reads_the_schema_on_the_stores_own_connection(store, filters):
    # the field read through the store's client, then the count on the query
    # string translate_query_filter gives: no connection of its own
    from redis.commands.search.query import Query

    await load(store, CHUNKS)
    expected = await store.client.ft(store.index_name).search(
        Query(store.translate_query_filter(filters)).no_content().paging(0, 0))
    feed = ServerFeed(store.index_name)
    try:
        for _ in range(2):  # the first read of the index, then one beside the count
            assert await store.get_size(filters) == expected.total
            assert await feed.taken(1) == READ + ["FT.SEARCH"]
            assert len({source for source in feed.last_sources if not source.startswith("lua")}) == 1
    finally:
        feed.close()


def create_index(name, *schema):
    return ["FT.CREATE", name, "ON", "HASH", "PREFIX", "1", f"{name}::", "SCHEMA", "id", "TAG", "content", "TEXT",
            "metadata", "TEXT", *schema]


@STACK
@pytest.mark.parametrize("schema, query, extra", [
    # the index made again with "lang" a TAG field: the query the earlier
    # fields gave is searched beside the read, then the one the new fields give
    (["metadata_lang", "TAG", "metadata_score", "NUMERIC"], "@metadata_lang:{de}", ["FT.SEARCH"]),
    # a field of another kind (a vector): the full FT.INFO from then on
    (["metadata_lang", "TEXT", "vector", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "4", "DISTANCE_METRIC",
      "COSINE"], "@metadata_lang:de", None),
])
async def test_a_count_after_the_index_was_made_again_uses_its_new_fields(store, schema, query, extra):
    from redis.commands.search.query import Query
    from redis_support import wait_indexed

    await load(store, CHUNKS)
    lang = F.eq("metadata.lang", "de")
    assert store.translate_query_filter(lang) == "@metadata_lang:de"  # "lang" inferred as TEXT
    assert await store.get_size(lang) == 3
    await store.client.execute_command("FT.DROPINDEX", store.index_name)
    await store.client.execute_command(*create_index(store.index_name, *schema))
    await wait_indexed(store.client, store.index_name, len(CHUNKS))
    assert store.translate_query_filter(lang) == query
    expected = await store.client.ft(store.index_name).search(Query(query).no_content().paging(0, 0))
    feed = ServerFeed(store.index_name)
    try:
        assert await store.get_size(lang) == expected.total == 3
        if extra is None:  # the short read cannot serve: the full read, as the translation reads
            assert await feed.taken(1) == READ + ["FT.SEARCH", "FT.INFO", "FT.SEARCH"]
            assert await store.get_size(lang) == 3
            assert await feed.taken(2) == ["FT.INFO", "FT.SEARCH"]
        else:
            assert await feed.taken(1) == READ + ["FT.SEARCH"] + extra
            assert await store.get_size(lang) == 3
            assert await feed.taken(2) == READ + ["FT.SEARCH"]
    finally:
        feed.close()


@STACK
@pytest.mark.parametrize("settings", [{"protocol": 2}, {"protocol": 3, "decode_responses": True},
                                      {"protocol": 2, "decode_responses": True}])
async def test_counts_through_clients_of_either_protocol(settings):
    from redis_support import recording_client

    client = recording_client(**settings)
    name = own_index_name("protocol")
    store = RedisDataStore(name, client=client).with_fulltext()
    try:
        await load(store, CHUNKS)
        for _ in range(2):  # the first read of the index, then counts beside the read
            client.sent.clear()
            counts = [await store.get_size(f) for f in (F.gte("metadata.score", 4), F.eq("metadata.flag", True), None)]
            assert counts == [2, 3, 6]
        # once the index was read, a filtered count is one request (the
        # script, its search in it); the count of everything is the search
        assert client.sent == ["EVALSHA", "EVALSHA", "FT.SEARCH"]
    finally:
        await drop_redis_index(client, name)
        await client.aclose()


@STACK
async def test_a_count_after_the_servers_scripts_were_flushed_sends_its_script_again(store):
    # a script the server no longer holds is sent by its text: the count
    # stays right and keeps its one request (not the full read from then on)
    await load(store, CHUNKS)
    assert await store.get_size(F.gte("metadata.score", 4)) == 2
    feed = ServerFeed(store.index_name)
    try:
        for marker in (1, 2):
            await store.client.script_flush()
            assert await store.get_size(F.eq("metadata.flag", True)) == 3
            assert await store.get_size(F.gte("metadata.score", 4)) == 2
            assert await feed.taken(marker) == (READ + ["FT.SEARCH"]) * 2
    finally:
        feed.close()


@STACK
async def test_a_count_where_the_server_refuses_scripts_reads_the_full_schema(redis_stack_own):
    import uuid

    user, secret, name = own_index_name("user"), uuid.uuid4().hex, own_index_name("noscript")
    await redis_stack_own.execute_command("ACL", "SETUSER", user, "on", f">{secret}", "~*", "&*", "+@all", "-@scripting")
    info = engine_info("redis-stack")
    client = redis.Redis(host=info["host"], port=info["port"], username=user, password=secret)
    store = RedisDataStore(name, client=client).with_fulltext()
    try:
        await load(store, CHUNKS)
        feed = ServerFeed(name)
        try:
            for _ in range(2):  # refused once; the full read from then on
                assert await store.get_size(F.gte("metadata.score", 4)) == 2
            assert await feed.taken(1) == ["FT.INFO", "FT.SEARCH"] * 2
        finally:
            feed.close()
    finally:
        await drop_redis_index(client, name)
        await client.aclose()
        await redis_stack_own.execute_command("ACL", "DELUSER", user)


class OwnTranslation(RedisDataStore):
    def translate_query_filter(self, query_filter):
        self.asked = query_filter
        return "@metadata_lang:de"


@STACK
async def test_a_count_uses_a_subclass_translation(redis_stack_own):
    name = own_index_name("own")
    store = OwnTranslation(name, client=redis_stack_own).with_fulltext()
    try:
        await load(store, CHUNKS)
        assert await store.get_size(F.eq("metadata.flag", True)) == 3
        assert store.asked == F.eq("metadata.flag", True).to_query_filter()
    finally:
        await drop_redis_index(redis_stack_own, name)


@STACK
async def test_a_count_without_the_index_warns_as_the_translation_does(store, caplog):
    with caplog.at_level(logging.WARNING):
        store.translate_query_filter(F.eq("metadata.score", 2))
        with pytest.raises(RuntimeError, match="^Failed to get size: "):
            await store.get_size(F.eq("metadata.score", 2))
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 2 and warnings[0].getMessage() == warnings[1].getMessage()
    assert "Error: RedisSearchError: Error while fetching " in warnings[1].getMessage()
    assert warnings[1].exc_info is not None
