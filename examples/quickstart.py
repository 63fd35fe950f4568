"""A quick tour of vorn_datastore as it stands: the filter language, query
options and feature checks every back end shares, field encryption with key
rotation, and the utilities around them. Run it with `scripts/demo` (or `python examples/quickstart.py` once the
package is installed)."""

import asyncio
import os

from vorn_core.schema import Chunk
from vorn_datastore.core import QueryFilter, QueryOptions, and_, eq, gte, in_, not_, or_
from vorn_datastore.core.filters import QueryFeatureSupport, QueryOptionFeature
from vorn_datastore.core.filters.order import asc, desc
from vorn_datastore.encryptor import AESGCMEncryptor, KeyRotatingEncryptor
from vorn_datastore.encryptor.key_ring.in_memory_key_ring import InMemoryKeyRing
from vorn_datastore.exceptions import EncryptionError
from vorn_datastore.utils import convert_ttl_to_seconds, flatten_dict
from vorn_datastore.utils.batching import batching_context
from vorn_datastore.utils.fuzzy import compute_sliding_window_levenshtein_distance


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
    filters_and_options()
    encryption()
    utilities()
    asyncio.run(batching())


if __name__ == "__main__":
    main()
