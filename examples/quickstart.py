"""A quick tour of vorn_datastore: the in-memory data store with its full-text
and vector capabilities (filtered retrieval, ordering and paging, fuzzy
matching, vector search with a filter, update and delete), then the filter
language, query options and feature checks every back end shares, field
encryption with key rotation, and the utilities around them. Run it with
`scripts/demo` (or `python examples/quickstart.py` once the package is
installed). Everything runs in this process: no engine, no model download."""

import asyncio
import os

from vorn_core.schema import Chunk
from vorn_datastore.core import QueryFilter, QueryOptions, and_, eq, gte, in_, not_, or_
from vorn_datastore.core.filters import fuzzy
from vorn_datastore.core.filters import QueryFeatureSupport, QueryOptionFeature
from vorn_datastore.core.filters.order import asc, desc
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.encryptor import AESGCMEncryptor, KeyRotatingEncryptor
from vorn_datastore.encryptor.key_ring.in_memory_key_ring import InMemoryKeyRing
from vorn_datastore.exceptions import EncryptionError
from vorn_datastore.utils import convert_ttl_to_seconds, flatten_dict
from vorn_datastore.utils.batching import batching_context
from vorn_datastore.utils.fuzzy import compute_sliding_window_levenshtein_distance
from vorn_inference.em_invoker import HashingEMInvoker

# A small knowledge base: (title, topic, year, rating, text).
ARTICLES = [
    ("Postgres indexes", "databases", 2021, 4.6, "B-tree and GIN indexes make PostgreSQL queries fast."),
    ("Vector columns", "databases", 2023, 4.8, "pgvector stores embeddings next to rows and ranks them by cosine distance."),
    ("Redis as a cache", "databases", 2019, 4.1, "Redis keeps hot keys in memory with a time to live."),
    ("Document stores", "databases", 2020, 3.9, "Document databases keep JSON documents and index their fields."),
    ("Sharding basics", "databases", 2018, 3.5, "Sharding splits a large table across several database servers."),
    ("Transactions", "databases", 2022, 4.3, "Transactions keep several writes atomic and isolated."),
    ("Graph databases", "databases", 2024, 4.4, "Graph databases store nodes and edges and walk relationships."),
    ("Backups", "databases", 2017, 3.2, "Point in time recovery restores a database from backups and logs."),
    ("BM25 ranking", "search", 2020, 4.2, "BM25 ranks documents by term frequency and document length."),
    ("Fuzzy matching", "search", 2021, 4.0, "Edit distance forgives typos when matching search terms."),
    ("Inverted index", "search", 2016, 4.5, "An inverted index maps each term to the documents that contain it."),
    ("Hybrid search", "search", 2024, 4.7, "Hybrid search mixes keyword scores with vector similarity."),
    ("Autocomplete", "search", 2019, 3.8, "Prefix suggestions complete a query while the user types."),
    ("Synonyms", "search", 2018, 3.4, "Synonym lists widen a query to related words."),
    ("Vector search", "search", 2023, 4.9, "Vector search finds the nearest embeddings to a query embedding."),
    ("Re-ranking", "search", 2024, 4.1, "A re-ranker orders the first results again with a stronger model."),
    ("Embeddings", "ml", 2022, 4.6, "Embeddings turn text into vectors so that similar texts are close."),
    ("Chunking", "ml", 2023, 4.4, "Chunking splits long documents into passages for retrieval."),
    ("Fine tuning", "ml", 2021, 3.7, "Fine tuning adapts a pretrained model to a narrow task."),
    ("Evaluation", "ml", 2024, 4.0, "Retrieval is evaluated with recall and precision at k."),
    ("Tokenizers", "ml", 2020, 3.6, "Tokenizers split text into the units a model reads."),
    ("Prompting", "ml", 2023, 3.9, "Retrieved passages are put into the prompt of a language model."),
    ("Overfitting", "ml", 2017, 3.3, "A model that memorises its training data generalises badly."),
    ("Quantisation", "ml", 2024, 4.2, "Quantisation stores model weights and vectors with fewer bits."),
    ("Asyncio", "python", 2019, 4.3, "Asyncio runs many coroutines on one event loop."),
    ("Type hints", "python", 2020, 4.0, "Type hints let checkers find mistakes before the program runs."),
    ("Pydantic models", "python", 2022, 4.5, "Pydantic validates data against typed models."),
    ("Virtual environments", "python", 2016, 3.9, "A virtual environment keeps the packages of one project apart."),
    ("Packaging", "python", 2021, 3.6, "Wheels ship compiled extensions ready to install."),
    ("Profiling", "python", 2018, 3.8, "A profiler shows where a program spends its time."),
    ("Threads and the GIL", "python", 2023, 4.1, "Native code may release the interpreter lock while it works."),
    ("Logging", "python", 2017, 3.5, "Loggers named after modules route records to handlers."),
    ("Encryption at rest", "security", 2022, 4.4, "Fields are encrypted with AES-GCM before they are stored."),
    ("Key rotation", "security", 2023, 4.2, "Rotating keys limits what one leaked key can reveal."),
    ("Webhook signatures", "security", 2021, 3.9, "An HMAC over the body and a timestamp proves who sent a webhook."),
    ("Secrets", "security", 2020, 3.7, "Secrets live in a vault, never in the source code."),
]


def show(title: str, chunks: list[Chunk]) -> None:
    print(f"-- {title}")
    for c in chunks:
        score = f"  score {c.score:.3f}" if c.score is not None else ""
        meta = c.metadata
        print(f"   {c.id:<4} {meta['title']:<22} {meta['topic']:<9} {meta['year']}  rating {meta['rating']}{score}")


async def in_memory_store() -> None:
    print("== The in-memory data store: full-text and vector search in this process")
    embedder = HashingEMInvoker(dimension=256)  # deterministic and local: no model to download
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.topic"])
    store.with_fulltext().with_vector(em_invoker=embedder)
    chunks = [
        Chunk(id=f"a{i:02d}", content=text, metadata={"title": title, "topic": topic, "year": year, "rating": rating})
        for i, (title, topic, year, rating, text) in enumerate(ARTICLES)
    ]
    await store.vector.create(chunks)  # embeds every text and stores it with its vector
    print(f"stored {await store.get_size()} chunks, {await store.get_size(eq('metadata.topic', 'search'))} about search")

    recent_db = and_(eq("metadata.topic", "databases"), gte("metadata.year", 2021))
    show("databases since 2021", await store.fulltext.retrieve(filters=recent_db))

    by_rating = QueryOptions(order=[desc("metadata.rating"), asc("id")], limit=4, offset=4)
    show("page 2 of everything, best rated first (4 per page)", await store.fulltext.retrieve(options=by_rating))

    typo = await store.fulltext.retrieve_fuzzy("Redis keps hot keys in memory with a time to live.", max_distance=3)
    show("fuzzy: a sentence with a typo finds its chunk", typo)
    show("fuzzy filter: titles close to 'Vectr serch'", await store.fulltext.retrieve(filters=fuzzy("metadata.title", "Vectr serch")))

    question = "vector search ranks embeddings by cosine distance"
    top = await store.vector.retrieve(question, options=QueryOptions(limit=3))
    show(f"vector search: {question!r}", top)
    in_db = await store.vector.retrieve(question, filters=eq("metadata.topic", "databases"), options=QueryOptions(limit=2))
    show("the same, only among databases", in_db)

    await store.fulltext.update({"metadata": {"rating": 5.0}}, filters=eq("metadata.title", "Hybrid search"))
    await store.vector.update({"content": "Hybrid search fuses BM25 keyword scores with embedding similarity."},
                              filters=eq("metadata.title", "Hybrid search"))
    updated = await store.fulltext.retrieve(filters=eq("metadata.title", "Hybrid search"))
    print(f"-- updated: {updated[0].content!r} rating {updated[0].metadata['rating']}")
    await store.fulltext.delete(filters=eq("metadata.topic", "security"))
    print(f"-- after deleting the security chunks: {await store.get_size()} chunks")
    await store.vector.clear()
    print(f"-- after clear: {await store.get_size()} chunks\n")


def filters_and_options() -> None:
    print("== One filter language for every engine")
    query = and_(
        eq("metadata.lang", "en"),
        or_(gte("metadata.year", 2020), in_("metadata.source", ["wiki", "docs"])),
        not_(eq("metadata.draft", True)),
    )
    print(query.model_dump_json(exclude_none=True))
    same = QueryFilter.model_validate(query.model_dump())
    print("round trip equal:", same == query)

    options = QueryOptions(order=[desc("metadata.year"), asc("id")], limit=5, offset=10)
    print("options:", options.model_dump(exclude_none=True))

    print("\n== A back end declares what it honours, and refuses the rest up front")
    support = QueryFeatureSupport(filter_operators=["==", ">="], query_options=[QueryOptionFeature.LIMIT])
    try:
        support.validate_query_inputs(filters=query, options=options, operation="retrieve")
    except ValueError as exc:
        print("refused:", exc)


def encryption() -> None:
    print("\n== Stored fields encrypted with AES-256-GCM, keys rotated through a key ring")
    ring = InMemoryKeyRing({"2025": AESGCMEncryptor(os.urandom(32))})
    encryptor = KeyRotatingEncryptor(ring, active_key_id="2025")
    old = encryptor.encrypt("patient record 17")
    ring.add("2026", AESGCMEncryptor(os.urandom(32)))
    encryptor.active_key_id = "2026"
    new = encryptor.encrypt("patient record 17")
    print("ciphertexts differ:", old != new, "| both decrypt:", encryptor.decrypt(old) == encryptor.decrypt(new))


def utilities() -> None:
    print("\n== Utilities")
    for ttl in ("90s", "2h", " 1D ", 300):
        print(f"ttl {ttl!r} -> {convert_ttl_to_seconds(ttl)} s")
    print("flatten:", flatten_dict({"a": {"b": 1, "c": {"d": [1, 2]}}}))
    text = "Vector search finds the nearest chunks; fuzzy matching forgives typos."
    print("fuzzy distance of 'nearst chunk':", compute_sliding_window_levenshtein_distance("nearst chunk", text))
    error = EncryptionError()
    print(f"coded error {error.code}: {error.message}")


async def batching() -> None:
    print("\n== Ordered batches on the caller's event loop")
    chunks = [Chunk(id=str(i), content=f"chunk {i}") for i in range(7)]
    stored: list[list[str]] = []

    async def store(batch: list[Chunk]) -> None:
        await asyncio.sleep(0)
        stored.append([c.id for c in batch])

    async with batching_context(store, batch_size=3, on_progress=lambda done, total: None) as ctx:
        await ctx.process_all(chunks)
    print("batches:", stored)


def main() -> None:
    asyncio.run(in_memory_store())
    filters_and_options()
    encryption()
    utilities()
    asyncio.run(batching())


if __name__ == "__main__":
    main()
