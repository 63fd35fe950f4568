// The native bulk body: action and document lines, the layout's member order
// (a repeated name keeps its first position and its last value), vectors
// from float32 and float64 blocks with null rows, and refused non-finite values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/elastic/bulk_body.hpp"

namespace el = vorn::core::elastic;
using vorn::core::Value;

namespace {

// The default metadata is an empty object rather than null, so a document built without metadata
// writes "metadata":{} in its line.
el::BulkDocument doc(std::string id, std::optional<std::string> content, Value metadata = Value(Value::Object{})) {
  return {std::move(id), std::move(content), std::move(metadata)};
}

TEST(ElasticBulkBody, WritesActionAndDocumentLinesInLayoutOrder) {
  // Two rows of two doubles. The list {1, 0} in the column gives the row for each document by
  // position: "a" takes row 1, which is 2.0 and 1e-07, and "b" takes row 0, which is 0.5 and -1.0.
  const std::vector<double> block{0.5, -1.0, 2.0, 1e-07};
  el::VectorColumn column{block.data(), false, 2, 2, {1, 0}};
  const std::vector<el::BulkField> layout{{"metadata", el::FieldKind::Metadata},
                                          {"text", el::FieldKind::Content},
                                          {"body", el::FieldKind::Content},
                                          {"emb", el::FieldKind::Vector, 0}};
  Value meta(Value::Object{{"k", Value("v\"q")}, {"n", Value(3)}});
  const std::string body = el::bulk_index_body("idx", layout, {doc("a", "héllo\n", meta), doc("b", std::nullopt)},
                                               {column});
  // Each document gives two lines and the last one also ends in a newline, which the bulk API
  // requires. A document without content writes null in both Content fields, and "é" stays as raw
  // UTF-8 while quotes and newlines are escaped.
  EXPECT_EQ(body,
            "{\"index\":{\"_index\":\"idx\",\"_id\":\"a\"}}\n"
            "{\"metadata\":{\"k\":\"v\\\"q\",\"n\":3},\"text\":\"héllo\\n\",\"body\":\"héllo\\n\",\"emb\":[2.0,1e-07]}\n"
            "{\"index\":{\"_index\":\"idx\",\"_id\":\"b\"}}\n"
            "{\"metadata\":{},\"text\":null,\"body\":null,\"emb\":[0.5,-1.0]}\n");
}

TEST(ElasticBulkBody, Float32RowsAndMissingVectors) {
  // A 0.1f widened to double would print as 0.10000000149011612, so the flag in the column must be
  // true for the values to be written as floats.
  const std::vector<float> block{0.1f, 0.25f};
  // The block holds a single row. Index -1 marks a document without a vector, so "x" gets null and
  // "y" reads row 0.
  el::VectorColumn column{block.data(), true, 2, 2, {-1, 0}};
  const std::string body = el::bulk_index_body("i", {{"v", el::FieldKind::Vector, 0}},
                                               {doc("x", "a"), doc("y", "b")}, {column});
  EXPECT_NE(body.find("{\"v\":null}"), std::string::npos);
  EXPECT_NE(body.find("{\"v\":[0.1,0.25]}"), std::string::npos);  // shortest float32 form
}

TEST(ElasticBulkBody, MergedLayoutKeepsFirstPositionAndLastField) {
  // Four entries shrink to two. The third replaces the kind at position 0 with Content, and the
  // fourth turns position 1 into a Vector.
  const auto merged = el::merge_layout({{"metadata", el::FieldKind::Metadata},
                                        {"text", el::FieldKind::Content},
                                        {"metadata", el::FieldKind::Content},
                                        {"text", el::FieldKind::Vector, 0}});
  // A fatal check, because the next lines index the first two entries.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].name, "metadata");
  EXPECT_EQ(merged[0].kind, el::FieldKind::Content);
  EXPECT_EQ(merged[1].kind, el::FieldKind::Vector);
}

TEST(ElasticBulkBody, RefusesNonFiniteVectorValues) {
  // JSON has no number form for NaN or infinity, so both must be refused instead of written.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    const std::vector<double> block{1.0, bad};
    el::VectorColumn column{block.data(), false, 2, 2, {0}};
    try {
      el::bulk_index_body("i", {{"emb", el::FieldKind::Vector, 0}}, {doc("c1", "t")}, {column});
      FAIL() << "no error";
    } catch (const std::domain_error& e) {
      // The message has to name the field and the chunk id, so that a caller can find the bad
      // vector in a large batch.
      EXPECT_NE(std::string(e.what()).find("field 'emb' of chunk 'c1'"), std::string::npos) << e.what();
    }
  }
}

TEST(ElasticBulkBody, EmptyInputGivesEmptyBody) {
  // No documents means an empty string, not a lone newline, even though the layout names a field.
  EXPECT_EQ(el::bulk_index_body("i", {{"text", el::FieldKind::Content}}, {}, {}), "");
}

}  // namespace
