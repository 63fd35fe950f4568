"""The relational store with two encrypted columns against what a user would
write instead: plain SQLAlchemy sessions with the `cryptography` AES-GCM doing
the same work (the same stored form), on a SQLite file. Create and read of
10,000 records; and the gain of encrypting new records on the store's worker
threads over one thread (the native encryptor releases the GIL on large texts).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_sql_data_store.py [--quick] [--rounds N]
"""

from __future__ import annotations

import base64
import itertools
import os
import tempfile

import pandas as pd
from cryptography.hazmat.primitives.ciphers.aead import AESGCM as ReferenceAESGCM
from harness import Bench
from sqlalchemy import Integer, String, Text, create_engine, select
from sqlalchemy.orm import DeclarativeBase, mapped_column, sessionmaker

from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCMEncryptor
from vorn_datastore.sql_data_store import SQLAlchemySQLDataStore

N = 10_000
KEY = os.urandom(32)


class Base(DeclarativeBase):
    pass


class Message(Base):
    __tablename__ = "messages"
    id = mapped_column(Integer, primary_key=True)
    role = mapped_column(String(16))
    content = mapped_column(Text)
    summary = mapped_column(Text)


class Reference:
    """The same stored form with cryptography and the standard library."""

    def __init__(self, key):
        self.aesgcm = ReferenceAESGCM(key)

    def encrypt(self, plaintext):
        nonce = os.urandom(12)
        return base64.b64encode(nonce + self.aesgcm.encrypt(nonce, plaintext.encode(), None)).decode()

    def decrypt(self, ciphertext):
        raw = base64.b64decode(ciphertext)
        return self.aesgcm.decrypt(raw[:12], raw[12:], None).decode()


def main():
    bench = Bench("Relational store with encrypted columns", libraries=["sqlalchemy", "pandas", "cryptography"],
                  rounds=5)
    folder = tempfile.mkdtemp()
    url = f"sqlite:///{folder}/bench.db"
    encryptor = AESGCMEncryptor(KEY)
    fields = ["messages.content", "messages.summary"]
    store = SQLAlchemySQLDataStore(url, encryptor=encryptor, encrypted_table_fields=fields)
    Base.metadata.create_all(store.engine)
    reference = Reference(KEY)
    engine = create_engine(url)
    Session = sessionmaker(bind=engine)
    ids = itertools.count()

    def records():
        return [Message(id=next(ids), role="user", content=f"message body {i} " * 8, summary=f"summary {i}")
                for i in range(N)]

    def plain_create(rows):
        for row in rows:
            row.content = reference.encrypt(row.content)
            row.summary = reference.encrypt(row.summary)
        with Session() as session:
            session.add_all(rows)
            session.commit()

    create = bench.compare(f"create of {N:,} records, 2 encrypted columns",
                           {"store": store.create, "SQLAlchemy + cryptography": plain_create},
                           fresh=records, number=1)

    def plain_read():
        with Session() as session:
            result = session.execute(select(Message.id, Message.role, Message.content, Message.summary).limit(N))
            frame = pd.DataFrame(data=result.fetchall(), columns=list(result.keys()))
        for column in ("content", "summary"):
            frame[column] = frame[column].apply(lambda v: v if pd.isna(v) else reference.decrypt(v))
        return frame

    from vorn_datastore.sql_data_store import QueryOptions
    options = QueryOptions(limit=N)
    read = bench.compare(f"read of {N:,} records, 2 encrypted columns",
                         {"store": lambda: store.read(Message, options=options),
                          "SQLAlchemy + cryptography": plain_read}, number=1)
    bench.table([create, read], baseline="store")

    # Encryption of new records on the store's worker threads (one task per
    # slice of the batch, the native cipher sealing a slice without the GIL)
    # against one thread calling the same encryptor for each value. The store
    # keeps every plain value until the batch is written (to put them back on
    # failure), so its ciphertexts go to fresh memory; the plain loop frees
    # each plain value as it goes and reuses its memory. The third variant is
    # the plain loop keeping the plain values as the store does.
    def one_thread(rows):
        for row in rows:
            row.content = encryptor.encrypt(row.content)
            row.summary = encryptor.encrypt(row.summary)

    def one_thread_kept(rows):
        kept = []
        for row in rows:
            kept.append((row.content, row.summary))
            row.content = encryptor.encrypt(row.content)
            row.summary = encryptor.encrypt(row.summary)
        return kept

    thread_cases = []
    for count, size, label in [(200, 64 * 1024, "64 KiB"), (32, 1024 * 1024, "1 MiB")]:
        def big_records(count=count, size=size):
            return [Message(id=i, role="user", content="x" * size, summary="y" * size) for i in range(count)]

        thread_cases.append(bench.compare(f"encrypt {count} records, 2 columns of {label}",
                                          {"store's worker threads": store._encrypt_model_fields,
                                           "one thread": one_thread,
                                           "one thread, plain values kept": one_thread_kept},
                                          fresh=big_records, number=1))
    bench.table(thread_cases, baseline="store's worker threads")
    threads = thread_cases[-1]
    bench.target("create: store vs SQLAlchemy + cryptography", create.ratio("SQLAlchemy + cryptography", "store"),
                 at_least=1.0)
    bench.target("read: store vs SQLAlchemy + cryptography", read.ratio("SQLAlchemy + cryptography", "store"),
                 at_least=1.0)
    for case in thread_cases:
        for variant in ("one thread", "one thread, plain values kept"):
            bench.target(f"column encryption, {case.name}: {variant} / worker threads",
                         case.ratio(variant, "store's worker threads"), at_least=1.0)
    bench.finish()
    store.close()
    engine.dispose()


if __name__ == "__main__":
    main()
