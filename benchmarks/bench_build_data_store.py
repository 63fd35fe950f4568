"""The declarative factory against building the same store by hand.

The store: an in-memory store with the full-text and the vector capability
(one embedding invoker, made once outside the timed calls).

- by hand: `InMemoryDataStore()`, `.with_fulltext()`, `.with_vector(em_invoker=...)`;
- factory, record: `build_data_store("in-memory", config=<a DataStoreConfig made once>)`;
- factory, mapping: `build_data_store("in-memory", config={...})`, the plain-data
  form a saved configuration gives, validated into a `DataStoreConfig` on each call.

On top of the hand-written steps the factory parses the id, checks the
credentials, selects and checks the capabilities (support read from a bare
instance of the class, the invoker, the encryption and builder-keyword
checks) before it constructs the store. Ratios are factory / by hand
(target: at most 1.2x).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_build_data_store.py [--quick] [--rounds N]
"""

from __future__ import annotations

from harness import Bench

from vorn_datastore import DataStoreConfig, build_data_store
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.em_invoker import HashingEMInvoker


def main() -> None:
    bench = Bench("Declarative factory: build_data_store against building by hand", libraries=["pydantic"])
    invoker = HashingEMInvoker(16)
    mapping = {"capabilities": ["fulltext", "vector"], "vector": {"em_invoker": invoker}}
    record = DataStoreConfig.model_validate(mapping)

    def by_hand():
        return InMemoryDataStore().with_fulltext().with_vector(em_invoker=invoker)

    def from_record():
        return build_data_store("in-memory", config=record)

    def from_mapping():
        return build_data_store("in-memory", config=mapping)

    for build in (by_hand, from_record, from_mapping):
        store = build()
        assert store.registered_capabilities == [CapabilityType.FULLTEXT, CapabilityType.VECTOR]
        assert store.vector.em_invoker is invoker

    case = bench.compare("in-memory store, full text and vector",
                         {"by hand": by_hand, "factory, record": from_record, "factory, mapping": from_mapping})
    bench.table(case, baseline="by hand")
    for variant in ("factory, record", "factory, mapping"):
        # Goal: within 1.2x of building by hand, i.e. by hand / factory >= 1 / 1.2 (0.83).
        bench.target(f"{variant}: by hand / factory", case.ratio("by hand", variant), at_least=1 / 1.2)
    bench.finish()


if __name__ == "__main__":
    main()
