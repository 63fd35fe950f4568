"""A create of chunks whose fields the store encrypts, against the same
encryptor called from Python first and a plain create of what it gave.

Each call stores 1,000 chunks of about 1 KiB of content in a fresh in-memory
full-text store:

- "store encrypts": the store has encryption on (`AESGCMEncryptor`, the
  field "content", or "content" and one metadata path) and `create` gets the
  caller's chunks as they are.
- "Python encrypts, new chunks": the caller encrypts the same fields with the
  same `AESGCMEncryptor` and builds new `Chunk`s (the caller's chunks stay as
  they were, as the store leaves them), then a plain store creates them.
- "Python encrypts in place": the same, but the ciphertext is assigned to the
  caller's own chunks (fresh ones for every call) instead of new ones.

Before timing, the chunks each variant stored are decrypted and checked
equal to the input. The collector is on, as users run.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_encrypted_create.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import os

from harness import Bench

from vorn_core.schema import Chunk
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.encryptor import AESGCMEncryptor

KEY = os.urandom(32)
COUNT = 1000
UNIT = "The quick brown fox jumps over the lazy dog; data stores keep chunks. "
TEXT = (UNIT * (1024 // len(UNIT) + 1))[:1024]


def chunks_of(with_metadata: bool) -> list[Chunk]:
    return [Chunk(id=f"c{i}", content=TEXT[:-1] + TEXT[-1:],
                  metadata={"secret": f"value {i}", "page": i, "tag": "public"} if with_metadata else None)
            for i in range(COUNT)]


def stored(fulltext) -> list[Chunk]:
    """What the store holds, in id order."""
    got = asyncio.run(fulltext.retrieve())
    return sorted(got, key=lambda c: int(c.id[1:]))


def rows(bench: Bench, label: str, fields: list[str]) -> list:
    encryptor = AESGCMEncryptor(KEY)
    with_metadata = any(f.startswith("metadata.") for f in fields)
    loop = asyncio.new_event_loop()

    def encrypted_store():
        store = InMemoryDataStore()
        store.with_encryption(encryptor, fields)
        return store.with_fulltext().fulltext

    def plain_store():
        store = InMemoryDataStore()
        return store.with_fulltext().fulltext

    def seal_metadata(metadata):
        if not with_metadata:
            return metadata
        return {**metadata, "secret": encryptor.encrypt(metadata["secret"])}

    def store_encrypts(chunks):
        loop.run_until_complete(encrypted_store().create(chunks))

    def python_new_chunks(chunks):
        sealed = [Chunk(id=c.id, content=encryptor.encrypt(c.content), metadata=seal_metadata(c.metadata))
                  for c in chunks]
        loop.run_until_complete(plain_store().create(sealed))

    def python_in_place(chunks):
        for c in chunks:
            c.content = encryptor.encrypt(c.content)
            if with_metadata:
                c.metadata = seal_metadata(c.metadata)
        loop.run_until_complete(plain_store().create(chunks))

    # The same records, decrypted, on every side.
    expected = [(c.id, c.content, c.metadata) for c in chunks_of(with_metadata)]
    ours = encrypted_store()
    loop.run_until_complete(ours.create(chunks_of(with_metadata)))
    got = [(c.id, c.content, c.metadata) for c in loop.run_until_complete(ours.retrieve())]
    assert sorted(got) == sorted(expected)
    theirs = plain_store()
    sealed = [Chunk(id=c.id, content=encryptor.encrypt(c.content), metadata=seal_metadata(c.metadata))
              for c in chunks_of(with_metadata)]
    loop.run_until_complete(theirs.create(sealed))
    opened = [(c.id, encryptor.decrypt(c.content),
               {**c.metadata, "secret": encryptor.decrypt(c.metadata["secret"])} if with_metadata else c.metadata)
              for c in loop.run_until_complete(theirs.retrieve())]
    assert sorted(opened) == sorted(expected)

    case = bench.compare(f"create 1,000 x 1 KiB, {label}",
                         {"store encrypts": store_encrypts, "Python encrypts, new chunks": python_new_chunks,
                          "Python encrypts in place": python_in_place},
                         fresh=lambda: chunks_of(with_metadata), gc_on=True)
    loop.close()
    return [case]


def main():
    bench = Bench("Encrypted create against the encryptor called from Python, then a plain create")
    cases = rows(bench, "content encrypted", ["content"])
    cases += rows(bench, "content and one metadata value encrypted", ["content", "metadata.secret"])
    bench.table(cases, baseline="store encrypts")
    for case in cases:
        for other in ("Python encrypts, new chunks", "Python encrypts in place"):
            bench.target(f"{case.name}: {other} / store encrypts", case.ratio(other, "store encrypts"),
                         at_least=0.83)
    bench.finish()


if __name__ == "__main__":
    main()
