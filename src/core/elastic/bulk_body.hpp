// The newline-delimited body of a bulk index request, written in one pass:
// per document an index action ({"index":{"_index":...,"_id":...}}) and the
// document, whose members follow a layout of content, metadata and vector
// fields. Vectors are read from contiguous float32 or float64 blocks, one
// row per document, and written as Python's json writes floats.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/value.hpp"

namespace vorn::core::elastic {

// One block of vectors: row r starts at data + r * stride elements.
struct VectorColumn {
  const void* data = nullptr;
  bool f32 = false;
  std::size_t dim = 0;
  std::size_t stride = 0;
  // Per document, its row in the block, or -1 for no vector (written as null).
  std::vector<std::ptrdiff_t> row_of;
};

enum class FieldKind { Content, Metadata, Vector };

struct BulkField {
  std::string name;
  FieldKind kind = FieldKind::Content;
  std::size_t column = 0;  // for Vector: the index into the columns
};

struct BulkDocument {
  std::string id;
  std::optional<std::string> content;  // nullopt writes null
  Value metadata;
};

// The layout as a JSON object would keep it: a later field of an earlier
// field's name replaces that field in the earlier position.
std::vector<BulkField> merge_layout(std::vector<BulkField> fields);

// The bulk body (each line ends with a newline). Throws std::domain_error
// naming the field and the document for a vector element that is not finite.
std::string bulk_index_body(std::string_view index, const std::vector<BulkField>& layout,
                            const std::vector<BulkDocument>& documents, const std::vector<VectorColumn>& columns);

}  // namespace vorn::core::elastic
