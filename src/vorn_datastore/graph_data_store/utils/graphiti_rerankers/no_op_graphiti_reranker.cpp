// vorn_datastore.graph_data_store.utils.graphiti_rerankers.no_op_graphiti_reranker:
// a cross-encoder for the knowledge-graph engine that keeps the engine's order.
// The class derives from the engine's base, so the module needs the engine.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;

namespace {

// Imported after the optional-package check of the module body.
pyrt::Lazy graphiti_CrossEncoderClient{"graphiti_core.cross_encoder.client", "CrossEncoderClient"};

// Every passage, in the order given, with the score 0.0.
pyrt::Task rank(py::object, py::object, py::object passages) {
  py::list ranked;
  const py::float_ zero(0.0);
  for (py::handle passage : py::reinterpret_borrow<py::iterable>(passages)) ranked.append(py::make_tuple(passage, zero));
  co_return ranked;
}

}  // namespace

PYRT_MODULE("vorn_datastore.graph_data_store.utils.graphiti_rerankers.no_op_graphiti_reranker",
            "A reranker that keeps the order of the passages.") {
  vorn::core_lib::check_optional_packages(py::str("graphiti_core"), py::str("kg"));
  pyrt::ClassBuilder cls(m, "NoOpGraphitiReranker",
                         "A cross-encoder that ranks nothing: every passage comes back in the order\n"
                         "received, with the score 0.0.");
  cls.base(graphiti_CrossEncoderClient())
      .method("rank", &rank, pyrt::arg("query", "str"), pyrt::arg("passages", "list[str]"),
              py::doc("Each passage with the score 0.0, in input order (``query`` is not used)."),
              pyrt::result_type{"list[tuple[str, float]]"});
  cls.finish();
  pyrt::set_exports(m, {"NoOpGraphitiReranker"});
}
