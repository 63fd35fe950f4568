// vorn_datastore.utils.converter: score conversions of vector search results
// and conversions between chunks and LangChain documents.
#include <string>

#include "core/constants/constants.hpp"
#include "core/similarity/scores.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/utils/converter.hpp"

namespace py = pybind11;
namespace constants = vorn::core::constants;

namespace {

using vorn::datastore::handles::core_Chunk;
// Converts search distances to similarities and back, and moves records between chunks and
// LangChain documents. The cosine conversions come from the core library and are only exposed
// here, while the Euclidean one is defined here. The record conversions read attributes from one
// Python object and call the other's class, sharing one emptiness test for their fallbacks and one
// source of new ids. Document is a lazy handle used only by to_langchain, so the rest does not
// need langchain-core.
pyrt::Lazy Document{pyrt::optional::langchain_core, "documents.Document"};
pyrt::Lazy uuid4{"uuid", "uuid4"};

using vorn::core::similarity::cosine_distance_to_similarity_score;
using vorn::core::similarity::similarity_score_to_cosine_distance;

}  // namespace

namespace vorn::datastore::converter {

// In double precision (1 + distance) + 1e-05 is never exactly zero: near
// distance -1 the sum 1 + distance is exact and a multiple of 2^-53, which
// -1e-05 is not.
double l2_distance_to_similarity_score(double distance) { return 1.0 / ((1.0 + distance) + 0.00001); }

}  // namespace vorn::datastore::converter

namespace {

// Non-empty: not None, false, zero, or an empty text or mapping.
bool non_empty(py::handle value) { return pyrt::truth(value); }

// The UUID object is turned into text, so a generated id is a str. Each call gives a new one:
// converting the same record without an id twice yields two different ids.
py::str fresh_id() { return py::str(uuid4()()); }

}  // namespace

namespace vorn::datastore::converter {

py::object from_langchain(py::object doc, py::object score) {
  py::object metadata = doc.attr("metadata");
  // Must come before `get` is taken, since None has no such method. The new dictionary also
  // becomes the chunk's metadata; metadata that is not empty is handed on as the same object.
  if (!non_empty(metadata)) metadata = py::dict();
  py::object get = metadata.attr("get");

  // The first non-empty candidate wins. Metadata {"chunk_id": "", "id": "m1"} on a document whose
  // id is None gives "m1". Emptiness is Python truth, so a number 0 is passed over too.
  py::object document_id = get("chunk_id");
  if (!non_empty(document_id)) document_id = doc.attr("id");
  if (!non_empty(document_id)) document_id = get("id");
  if (!non_empty(document_id)) document_id = fresh_id();

  // A score of 0.0 is false in Python and so falls back as None does: with a metadata score of 0.7
  // the chunk gets 0.7. Without such an entry, `get` on a dictionary returns None and the chunk
  // has no score.
  py::object chunk_score = non_empty(score) ? score : get(py::str(vorn::core::constants::kSimilarityScore.data(),
                                                                    vorn::core::constants::kSimilarityScore.size()));
  return core_Chunk()(py::arg("id") = document_id, py::arg("content") = doc.attr("page_content"),
                 py::arg("metadata") = metadata, py::arg("score") = chunk_score);
}

}  // namespace vorn::datastore::converter

namespace vorn::datastore::converter {

py::object to_langchain(py::object chunk) {
  py::object chunk_id = chunk.attr("id");
  // The new id goes only into the document; the chunk keeps its empty one.
  if (!non_empty(chunk_id)) chunk_id = fresh_id();
  // The score is left out, so after a round trip through from_langchain a chunk has a score only
  // if its metadata carries one or the caller passes it.
  return Document()(py::arg("id") = chunk_id, py::arg("page_content") = chunk.attr("content"),
                    py::arg("metadata") = chunk.attr("metadata"));
}

}  // namespace vorn::datastore::converter

PYRT_MODULE("vorn_datastore.utils.converter",
            "Conversions of similarity scores and between chunks and LangChain documents.") {
  // A distance of 1 gives 1 / 2.00001, about 0.4999975.
  pyrt::def(m, "l2_distance_to_similarity_score", &vorn::datastore::converter::l2_distance_to_similarity_score, pyrt::arg("distance", "float"),
            "Convert a Euclidean distance (0 to infinity) into a similarity.\n\n"
            "Returns 1 / ((1 + distance) + 1e-05): 0.99999 for a distance of 0, falling\n"
            "towards 0 as the distance grows.", pyrt::result_type{"float"});
  // A distance of 0.5 gives (2 - 0.5) / 2 = 0.75, while 2.5 would give -0.25 and is raised to 0.
  pyrt::def(m, "cosine_distance_to_similarity_score", &cosine_distance_to_similarity_score, pyrt::arg("distance", "float"),
            "Convert a cosine distance (0 to 2) into a similarity (0 to 1).\n\n"
            "Returns (2 - distance) / 2, raised to 0 when below it; a value outside the\n"
            "expected range is converted by the same formula, and NaN stays NaN.", pyrt::result_type{"float"});
  // A similarity of 0.75 gives 2 - 1.5 = 0.5, while 1.2 would give -0.4 and is raised to 0.
  pyrt::def(m, "similarity_score_to_cosine_distance", &similarity_score_to_cosine_distance, pyrt::arg("similarity", "float"),
            "Convert a similarity (0 to 1) into a cosine distance (0 to 2).\n\n"
            "Returns 2 - 2 * similarity, raised to 0 when below it; the inverse of\n"
            "`cosine_distance_to_similarity_score` on the expected ranges.", pyrt::result_type{"float"});
  pyrt::def(m, "from_langchain", &vorn::datastore::converter::from_langchain, pyrt::arg("doc", "Document"), pyrt::arg("score", "float | None") = py::none(),
            "Convert a LangChain document into a new chunk.\n\n"
            "Args:\n"
            "    doc: The document.\n"
            "    score: The similarity score; None or 0 falls back to the metadata's\n"
            "        \"score\" entry.\n\n"
            "Returns:\n"
            "    A chunk whose id is the first non-empty of the metadata's \"chunk_id\",\n"
            "    the document's id and the metadata's \"id\", else a fresh UUID; whose\n"
            "    content is the document's text; whose metadata is the document's,\n"
            "    unchanged (empty when it has none); and whose score is `score`, else\n"
            "    the metadata's \"score\" entry, else None.", pyrt::result_type{"Chunk"});
  pyrt::def(m, "to_langchain", &vorn::datastore::converter::to_langchain, pyrt::arg("chunk", "Chunk"),
            "Convert a chunk into a new LangChain document.\n\n"
            "The document's id is the chunk's id, or a fresh UUID when that is empty;\n"
            "its text and metadata are the chunk's. The score is not carried over.\n\n"
            "Raises:\n"
            "    ImportError: langchain-core is not installed (the \"langchain\" extra).", pyrt::result_type{"Document"});
}
