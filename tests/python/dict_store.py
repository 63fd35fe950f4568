"""A data store written in Python over a dict, with full-text and vector
capabilities, for the data-store core and the cache tests."""

import math

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities import BaseFulltextCapability, BaseVectorCapability
from vorn_datastore.core.capabilities.data_store_capability import is_empty_delete_request
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType


def _value(chunk, key):
    if key == "id":
        return True, chunk.id
    metadata = chunk.metadata or {}
    name = key.removeprefix("metadata.")
    return name in metadata, metadata.get(name)


def _clause(chunk, clause):
    operator = getattr(clause.operator, "value", clause.operator)
    present, actual = _value(chunk, clause.key)
    if operator == "exists":
        return present
    if not present:
        return operator == "!="
    if operator == "==":
        return actual == clause.value
    if operator == "!=":
        return actual != clause.value
    if operator == "<":
        return actual < clause.value
    if operator == "in":
        return actual in clause.value
    raise NotImplementedError(operator)


def _matches(chunk, filters):
    """The operators these tests use (==, !=, <, in, exists) in AND, OR and NOT groups."""
    if filters is None:
        return True
    members = getattr(filters, "filters", None)
    if members is None:
        return _clause(chunk, filters)
    results = [_matches(chunk, member) for member in members]
    condition = getattr(filters.condition, "value", filters.condition)
    if condition == "or":
        return any(results)
    if condition == "not":
        return not any(results)
    return all(results)


def _ordered(chunks, options):
    if options is None:
        return chunks
    for spec in reversed(options.order or []):
        field = spec.field
        def key(c, field=field):
            present, value = _value(c, field)
            return (1, value) if present and value is not None else (0, 0)

        chunks = sorted(chunks, key=key, reverse=spec.direction == "desc")
    if options.limit is not None:
        chunks = chunks[: options.limit]
    return chunks


def _distance(a, b):
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def _update_records(capability, records, update_values, filters):
    """Applies an update with the no-op rule of unconstrained updates; the ids updated."""
    normalized = capability._normalize_filters(filters)
    if capability._should_skip_update(normalized):
        return []
    updated = []
    for key, chunk in records.items():
        if _matches(chunk, normalized):
            if "metadata" in update_values:
                chunk.metadata.update(update_values["metadata"])
            if update_values.get("content") is not None:
                chunk.content = update_values["content"]
            updated.append(key)
    return updated


def _delete_records(capability, records, filters, options):
    """Deletes with the no-op rule of unconstrained deletes; the ids removed."""
    normalized = capability._normalize_filters(filters)
    if is_empty_delete_request(normalized, options):
        return []
    removed = [k for k, c in records.items() if _matches(c, normalized)]
    for key in removed:
        del records[key]
    return removed


class DictFulltext(BaseFulltextCapability):
    def __init__(self, records, encryption=None):
        super().__init__(encryption=encryption)
        self.records = records

    async def _create(self, chunks, **kwargs):
        for chunk in chunks:
            self.records[chunk.id] = chunk.model_copy(deep=True)

    async def _retrieve(self, filters=None, options=None, **kwargs):
        self.reads = getattr(self, "reads", 0)
        found = _ordered([c for c in self.records.values() if _matches(c, filters)], options)
        self.reads += len(found)
        return [c.model_copy(deep=True) for c in found]

    async def _retrieve_fuzzy(self, query, max_distance=2, filters=None, options=None, **kwargs):
        scored = [
            (_distance(query, c.content or ""), c)
            for c in self.records.values()
            if _matches(c, filters) and _distance(query, c.content or "") <= max_distance
        ]
        scored.sort(key=lambda pair: pair[0])
        return [c.model_copy(deep=True) for _, c in scored]

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs):
        _update_records(self, self.records, update_values, filters)

    async def _delete(self, filters=None, options=None, **kwargs):
        _delete_records(self, self.records, filters, options)

    async def _clear(self, **kwargs):
        self.records.clear()


class DictVector(BaseVectorCapability):
    def __init__(self, records, vectors, em_invoker, encryption=None):
        super().__init__(em_invoker, encryption=encryption)
        self.records = records
        self.vectors = vectors

    async def _create_from_vector(self, chunk_vectors, **kwargs):
        for chunk, vector in chunk_vectors:
            self.records[chunk.id] = chunk.model_copy(deep=True)
            self.vectors[chunk.id] = list(vector)

    async def _retrieve_by_vector(self, vector, filters=None, options=None, **kwargs):
        def cosine(a, b):
            na, nb = math.sqrt(sum(x * x for x in a)), math.sqrt(sum(x * x for x in b))
            return sum(x * y for x, y in zip(a, b)) / (na * nb) if na and nb else 0.0

        scored = []
        for key, stored in self.vectors.items():
            chunk = self.records.get(key)
            if chunk is not None and _matches(chunk, filters):
                copy = chunk.model_copy(deep=True)
                copy.score = cosine(vector, stored)
                scored.append(copy)
        scored.sort(key=lambda c: c.score, reverse=True)
        limit = options.limit if options is not None and options.limit is not None else 10
        return scored[:limit]

    async def ensure_index(self, **kwargs): ...

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs):
        for key in _update_records(self, self.records, update_values, filters):
            if update_values.get("vector") is not None:
                self.vectors[key] = list(update_values["vector"])

    async def _delete(self, filters=None, options=None, **kwargs):
        for key in _delete_records(self, self.records, filters, options):
            self.vectors.pop(key, None)

    async def _clear(self, **kwargs):
        self.records.clear()
        self.vectors.clear()


class DictStore(BaseDataStore):
    """Chunks in one dict shared by both capabilities."""

    def __init__(self, supported=(CapabilityType.FULLTEXT, CapabilityType.VECTOR)):
        super().__init__()
        self.supported = list(supported)
        self.records = {}
        self.vectors = {}

    @property
    def supported_capabilities(self):
        return list(self.supported)

    async def get_size(self, filters=None):
        return sum(1 for c in self.records.values() if _matches(c, filters))

    def _initialize_fulltext_capabilities(self, **kwargs):
        return DictFulltext(self.records, encryption=self._initialize_encryption_capability())

    def _initialize_vector_capabilities(self, em_invoker, **kwargs):
        return DictVector(self.records, self.vectors, em_invoker, encryption=self._initialize_encryption_capability())


def chunk(id, content, **metadata):
    return Chunk(id=id, content=content, metadata=metadata)
