// A whisper.cpp model file read back into its records (model_file.hpp), to
// be changed field by field and written again: make-model-variant's layouts
// and the engine tests' crafted files.
//
// Thread-safety: plain values.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_file.hpp"

namespace zanrik::test_models {

// A file that cannot be opened yields an empty string, which parse_model then rejects at its first
// read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Moves one cursor through the bytes in the order write_head and write_tensor emit them, so
// write_model on an unchanged result gives the same bytes back. Throws std::runtime_error when a
// read would pass the end.
inline ModelFile parse_model(const std::string& bytes) {
  std::size_t at = 0;
  const auto take = [&](std::size_t count) {
    if (at + count > bytes.size()) throw std::runtime_error("model ends early");
    std::string piece = bytes.substr(at, count);
    at += count;
    return piece;
  };
  const auto next = [&] {
    std::int32_t value;
    std::memcpy(&value, take(4).data(), 4);
    return value;
  };
  ModelFile model;
  model.magic = static_cast<std::uint32_t>(next());
  std::memcpy(&model.header, take(sizeof model.header).data(), sizeof model.header);
  model.filter_rows = next();
  model.filter_columns = next();
  // Four bytes per filter value: 80 rows of 201 make 64320 bytes.
  model.filters = take(static_cast<std::size_t>(model.filter_rows * model.filter_columns) * 4);
  model.token_count = next();
  for (std::int32_t i = 0; i < model.token_count; ++i) {
    // The inner next() runs first, taking the length and leaving the cursor on the text.
    model.tokens.push_back(take(static_cast<std::size_t>(next())));
  }
  // The layout stores no tensor count, so the records run until the bytes do.
  while (at < bytes.size()) {
    TensorRecord record;
    TensorRecordHead head;
    std::memcpy(&head, take(sizeof head).data(), sizeof head);
    record.type = head.type;
    std::int64_t rows = 1;
    for (std::int32_t i = 0; i < head.n_dims; ++i) {
      record.dims.push_back(next());
      // dims[0] is the row length, so only the later dimensions count rows: an F16 tensor of {3,
      // 80, 64} has 5120 rows of 6 bytes. One dimension means one row.
      if (i > 0) rows *= record.dims.back();
    }
    record.name = take(static_cast<std::size_t>(head.name_length));
    // ggml sizes whole rows because its quantized types pack elements in blocks, with no whole
    // byte count per element.
    const std::size_t row_bytes =
        ggml_row_size(static_cast<ggml_type>(record.type), record.dims[0]);
    record.data = take(row_bytes * static_cast<std::size_t>(rows));
    model.tensors.push_back(std::move(record));
  }
  return model;
}

}  // namespace zanrik::test_models
