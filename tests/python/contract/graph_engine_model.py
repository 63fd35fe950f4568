"""A small in-memory model of a NebulaGraph space behind the recording pool
of nebula_fake.py: it answers the statements the NebulaGraph graph store
sends (schema, vertex and edge upserts, fetches, deletions, the start MATCH
and the GO walk) from the vertices and edges it holds, so the graph contract
runs on NebulaGraph as on the real engines. A statement it does not know is
rejected, as the engine would."""

import re

from nebula3.common.ttypes import NMap, Value

from nebula_fake import OK, FakePool, rejected, result, value

STRING = r'"((?:[^"\\]|\\.)*)"'


def unquote(text):
    return re.sub(r"\\(.)", r"\1", text)


def literal(text):
    text = text.strip()
    if text.startswith('"'):
        return unquote(text[1:-1])
    if text in ("true", "True"):
        return True
    if text in ("false", "False"):
        return False
    if text == "NULL":
        return None
    return float(text) if re.search(r"[.eE]", text) else int(text)


def set_pairs(text):
    """{key: value} of "k = v, k2 = v2" with nGQL literals."""
    pairs = re.findall(r'(\w+) = ("(?:[^"\\]|\\.)*"|[^,]+)', text)
    return {k: literal(v) for k, v in pairs}


class ModelPool(FakePool):
    def __init__(self):
        super().__init__()
        self.schemas, self.vertices, self.edges = set(), {}, {}
        self.refuse = None  # a statement prefix the engine refuses

    def answer(self, stmt):
        if stmt.startswith("USE "):
            return OK
        if self.refuse and stmt.startswith(self.refuse):
            return rejected("refused by the engine")
        for pattern, handler in self.HANDLERS:
            found = re.fullmatch(pattern, stmt.strip(), re.S)
            if found:
                return handler(self, *found.groups())
        return rejected(f"SyntaxError: unknown statement {stmt!r}")

    def describe(self, kind, name):
        return OK if (kind, name) in self.schemas else rejected("not found")

    def create(self, kind, name):
        self.schemas.add((kind, name))
        return OK

    def upsert_vertex(self, tag, vid, sets):
        self.vertices.setdefault(unquote(vid), {}).setdefault(tag, {}).update(set_pairs(sets))
        return OK

    def fetch_vertex(self, tag, vid, yields):
        props = self.vertices.get(unquote(vid), {}).get(tag)
        columns = re.findall(r"AS (\w+)", yields)
        return result(columns, [[props.get(c) for c in columns]] if props is not None else [])

    def fetch_tags(self, vid):
        tags = self.vertices.get(unquote(vid))
        return result(["tags"], [[list(tags)]] if tags else [])

    def delete_vertex(self, vid):
        vid = unquote(vid)
        self.vertices.pop(vid, None)
        self.edges = {k: v for k, v in self.edges.items() if vid not in (k[1], k[2])}
        return OK

    def delete_tag(self, tag, vid):
        self.vertices.get(unquote(vid), {}).pop(tag, None)
        return OK

    def insert_edge(self, kind, src, dst):
        self.edges.setdefault((kind, unquote(src), unquote(dst)), {})
        return OK

    def upsert_edge(self, kind, src, dst, sets):
        self.edges.setdefault((kind, unquote(src), unquote(dst)), {}).update(set_pairs(sets))
        return OK

    def fetch_edge(self, kind, src, dst, yields):
        props = self.edges.get((kind, unquote(src), unquote(dst)))
        columns = re.findall(r"AS (\w+)", yields)
        row = [0 if c == "rank" else props.get(c) for c in columns] if props is not None else None
        return result(columns, [row] if row is not None else [])

    def delete_edge(self, kind, src, dst):
        self.edges.pop((kind, unquote(src), unquote(dst)), None)
        return OK

    def properties(self, vid):
        merged = {}
        for props in self.vertices[vid].values():
            merged.update(props)
        return merged

    def start(self, conditions):
        wanted = {k: literal(v) for k, v in re.findall(r"properties\(v0\)\.(\w+) == (\"(?:[^\"\\]|\\.)*\"|\S+)", conditions)}
        rows = [[vid, list(tags), Value(mVal=NMap(kvs={k.encode(): value(v) for k, v in self.properties(vid).items()}))]
                for vid, tags in self.vertices.items()
                if all(self.properties(vid).get(k) == v for k, v in wanted.items())]
        return result(["node_id", "labels", "properties"], rows)

    def go(self, steps, start):
        frontier, rows = {unquote(start)}, []
        for _ in range(int(steps)):
            reached = set()
            for (kind, src, dst), props in self.edges.items():
                for here, there in ((src, dst), (dst, src)):
                    if here in frontier and there in self.vertices:
                        rows.append([src, dst, kind, 0, dict(props), there, list(self.vertices[there]),
                                     self.properties(there)])
                        reached.add(there)
            frontier = reached
        return result(["src", "dst", "rel_type", "rel_rank", "rel_props", "node_id", "labels", "node_props"], rows)

    HANDLERS = [
        (r"DESCRIBE (TAG|EDGE) (\w+)", describe),
        (r"CREATE (TAG|EDGE) IF NOT EXISTS (\w+)\(.*\)", create),
        (r"UPSERT VERTEX ON (\w+) " + STRING + r" SET (.*)", upsert_vertex),
        (r"FETCH PROP ON \* " + STRING + r" YIELD tags\(vertex\) AS tags", fetch_tags),
        (r"FETCH PROP ON (\w+) " + STRING + r" YIELD (\w+\..*)", fetch_vertex),
        (r"DELETE VERTEX " + STRING + r" WITH EDGE", delete_vertex),
        (r"DELETE TAG (\w+) FROM " + STRING, delete_tag),
        (r"INSERT EDGE (\w+)\(\) VALUES " + STRING + "->" + STRING + r":\(\)", insert_edge),
        (r"UPSERT EDGE ON (\w+) " + STRING + "->" + STRING + r" SET (.*)", upsert_edge),
        (r"FETCH PROP ON (\w+) " + STRING + "->" + STRING + r" YIELD (.*)", fetch_edge),
        (r"DELETE EDGE (\w+) " + STRING + "->" + STRING, delete_edge),
        (r"MATCH \(v0\)\s+WHERE (.*?)\s+RETURN id\(v0\) AS node_id, tags\(v0\) AS labels, "
         r"properties\(v0\) AS properties", start),
        (r"GO 1 TO (\d+) STEPS FROM " + STRING + r"\s+OVER \* BIDIRECT\s+YIELD .*", go),
    ]

