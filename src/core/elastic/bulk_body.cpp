/*
 * Writes the action and document lines of a bulk request into a single string. `bulk_index_body`
 * walks documents and layout together, and for a vector field `append_vector` finds the document's
 * row and `append_row` prints it in the block's element type. A non-finite element throws, and the
 * partly built body is discarded. `merge_layout` is a separate step for callers whose field names
 * may repeat, since the body writer emits each layout entry as it stands.
 */
#include "core/elastic/bulk_body.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/value/json.hpp"

namespace vorn::core::elastic {
namespace {

template <typename T>
void append_row(std::string& out, const T* row, std::size_t dim, const BulkField& field, const BulkDocument& doc) {
  out.push_back('[');
  for (std::size_t i = 0; i < dim; ++i) {
    const double x = static_cast<double>(row[i]);
    if (!std::isfinite(x))
      throw std::domain_error("Vector values must be finite numbers; field '" + field.name + "' of chunk '" +
                              doc.id + "' holds " + (std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf")) + ".");
    if (i) out.push_back(',');
    // Printing the widened double would expose float32 rounding: 0.1f would become
    // 0.10000000149011612 instead of 0.1.
    if constexpr (sizeof(T) == sizeof(float)) {
      // a float32 element keeps its shortest float32 form
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, row[i]);
      const std::string_view text(buf, static_cast<std::size_t>(end - buf));
      out += text;
      // A whole number such as 3 prints without a point, so ".0" is added to keep it a float in
      // JSON; 1e+10 already reads as one.
      if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
    } else {
      append_json_float(out, x);
    }
  }
  out.push_back(']');
}

void append_vector(std::string& out, const VectorColumn& column, std::size_t doc_index, const BulkField& field,
                   const BulkDocument& doc) {
  // `row_of` is indexed unchecked and must have an entry for each document.
  const std::ptrdiff_t row = column.row_of[doc_index];
  if (row < 0) {
    out += "null";
    return;
  }
  // Counted in elements, not bytes: row 2 with stride 4 starts at element 8, whichever type is
  // cast to below.
  const std::size_t offset = static_cast<std::size_t>(row) * column.stride;
  if (column.f32)
    append_row(out, static_cast<const float*>(column.data) + offset, column.dim, field, doc);
  else
    append_row(out, static_cast<const double*>(column.data) + offset, column.dim, field, doc);
}

}  // namespace

std::vector<BulkField> merge_layout(std::vector<BulkField> fields) {
  std::vector<BulkField> out;
  for (auto& field : fields) {
    bool replaced = false;
    for (auto& kept : out)
      if (kept.name == field.name) {
        // Overwrites in place, so Content a, Metadata b, Vector a becomes Vector a, Metadata b.
        kept = field;
        replaced = true;
        break;
      }
    if (!replaced) out.push_back(std::move(field));
  }
  return out;
}

std::string bulk_index_body(std::string_view index, const std::vector<BulkField>& layout,
                            const std::vector<BulkDocument>& documents, const std::vector<VectorColumn>& columns) {
  // The index name is the same for all documents, so this prefix is escaped once and reused.
  std::string action_head = "{\"index\":{\"_index\":";
  append_json_string(action_head, index);
  action_head += ",\"_id\":";
  std::size_t vector_width = 0;
  // A size estimate of 12 bytes per element; longer numbers only make the string grow. `at` throws
  // here for a column index out of range, before any document is written.
  for (const auto& field : layout)
    if (field.kind == FieldKind::Vector) vector_width += columns.at(field.column).dim * 12 + 2;
  std::string out;
  out.reserve(documents.size() * (action_head.size() + 64 + vector_width));
  for (std::size_t d = 0; d < documents.size(); ++d) {
    const BulkDocument& doc = documents[d];
    out += action_head;
    append_json_string(out, doc.id);
    // Closes the inner and outer action objects, ends that line and opens the document on the
    // next.
    out += "}}\n{";
    bool first = true;
    for (const auto& field : layout) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, field.name);
      out.push_back(':');
      switch (field.kind) {
        case FieldKind::Content:
          if (doc.content)
            append_json_string(out, *doc.content);
          else
            out += "null";
          break;
        case FieldKind::Metadata:
          append_json(out, doc.metadata);
          break;
        case FieldKind::Vector:
          append_vector(out, columns.at(field.column), d, field, doc);
          break;
      }
    }
    out += "}\n";
  }
  return out;
}

}  // namespace vorn::core::elastic
