"""EMInvokerEmbeddings: an invoker presented as LangChain embeddings, made on
first access so that importing its module loads no LangChain."""

import asyncio
import subprocess
import sys

import pytest
from langchain_core.embeddings import Embeddings

from fake_invokers import FakeEMInvoker
from vorn_inference.em_invoker.langchain import EMInvokerEmbeddings


def test_importing_the_module_loads_no_langchain_until_the_class_is_used():
    code = (
        "import sys\n"
        "import vorn_inference.em_invoker.langchain as m\n"
        "assert 'langchain_core' not in sys.modules\n"
        "assert m.EMInvokerEmbeddings.__mro__[1].__name__ == 'Embeddings'\n"
        "assert 'langchain_core' in sys.modules\n"
        "try:\n    m.Missing\nexcept AttributeError as e:\n    assert 'Missing' in str(e)\nelse:\n    raise SystemExit(1)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


async def test_documents_take_one_invoke_and_queries_one_each():
    invoker = FakeEMInvoker(4)
    embeddings = EMInvokerEmbeddings(em_invoker=invoker)
    assert isinstance(embeddings, Embeddings)
    documents = await embeddings.aembed_documents(["a", "b"])
    query = await embeddings.aembed_query("a")
    assert invoker.calls == [["a", "b"], "a"]
    assert documents == [list(invoker.embed("a")), list(invoker.embed("b"))]
    assert query == documents[0] and all(type(x) is float for x in query)
    assert await embeddings.aembed_documents([]) == [] and len(invoker.calls) == 2


def test_synchronous_methods_run_inside_and_outside_a_loop():
    embeddings = EMInvokerEmbeddings(em_invoker=FakeEMInvoker(3))
    outside = embeddings.embed_documents(["x"])

    async def inside():
        return embeddings.embed_query("x")

    assert asyncio.run(inside()) == outside[0]


async def test_a_wrong_number_of_vectors_is_refused():
    class Short(FakeEMInvoker):
        async def invoke(self, text_or_texts):
            return [self.embed("a")]

    with pytest.raises(ValueError, match="returned 1 vectors for 2 texts"):
        await EMInvokerEmbeddings(em_invoker=Short(3)).aembed_documents(["a", "b"])
