"""The relational store: an application's own SQLAlchemy models, a column
encrypted at rest, reads as data frames, a guarded update and delete, and a
raw read-only SQL query.

    python examples/relational_store.py [DATABASE_URL]   (default: a SQLite file in a temporary folder)"""

import asyncio
import os
import sys
import tempfile

from sqlalchemy import Column, Integer, String
from sqlalchemy.orm import declarative_base
from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.sql_data_store import SQLAlchemySQLDataStore
from vorn_datastore.sql_data_store.types import QueryFilter, QueryOptions

Base = declarative_base()


class Customer(Base):
    __tablename__ = "customers"
    id = Column(Integer, primary_key=True)
    email = Column(String(300))
    plan = Column(String(20))


async def main(url: str) -> None:
    db = SQLAlchemySQLDataStore(url, encryptor=AESGCMEncryptor(os.urandom(32)),
                                encrypted_table_fields=["customers.email"])
    try:
        Base.metadata.create_all(db.engine)
        db.create([Customer(id=1, email="ann@example.com", plan="pro"),
                   Customer(id=2, email="bob@example.com", plan="free"),
                   Customer(id=3, email="cy@example.com", plan="pro")])
        pro = db.read(Customer, filters=QueryFilter(conditions={"plan": "pro"}), options=QueryOptions(order_by="id"))
        print("pro customers:", list(pro["email"]))
        stored = await db.query("SELECT email FROM customers WHERE id = :id", {"id": 1})
        print("stored email is ciphertext:", stored["email"][0] != "ann@example.com")
        db.update(Customer, {"plan": "pro"}, filters=QueryFilter(conditions={"id": 2}))
        counts = await db.query("SELECT plan, COUNT(*) AS n FROM customers GROUP BY plan ORDER BY plan")
        print("plans:", dict(zip(counts["plan"], counts["n"])))
        try:
            db.delete(Customer)
        except ValueError as exc:
            print("delete without conditions refused:", exc)
        try:
            await db.query("DELETE FROM customers")
        except Exception as exc:
            print("raw SQL is read-only:", type(exc).__name__)
        Base.metadata.drop_all(db.engine)
    finally:
        db.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else f"sqlite:///{folder}/shop.db"))
