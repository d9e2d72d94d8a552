// A whisper.cpp model file taken apart into its header, mel filters,
// vocabulary and tensor records, to be changed field by field and written
// back: make-model-variant's layouts and the engine tests' crafted files.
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

namespace zanrik::test_models {

struct TensorRecord {
  std::vector<std::int32_t> dims;  // ggml order
  std::string name;
  std::int32_t type = 0;
  std::string data;
};

struct ModelFile {
  // The header's fields after the magic number, in file order.
  enum Field {
    Vocab,
    AudioCtx,
    AudioState,
    AudioHead,
    AudioLayers,
    TextCtx,
    TextState,
    TextHead,
    TextLayers,
    Mels,
    Ftype
  };

  std::uint32_t magic = 0;
  std::int32_t header[11] = {};
  std::int32_t filter_rows = 0, filter_columns = 0;
  std::string filters;
  std::int32_t token_count = 0;
  std::vector<std::string> tokens;
  std::vector<TensorRecord> tensors;

  TensorRecord& tensor(const std::string& name) {
    for (TensorRecord& record : tensors) {
      if (record.name == name) return record;
    }
    throw std::out_of_range("no tensor " + name);
  }

  // Drops every tensor whose name starts with `prefix`.
  void drop(const std::string& prefix) {
    std::erase_if(tensors, [&](const TensorRecord& r) { return r.name.starts_with(prefix); });
  }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
  for (std::int32_t& field : model.header) field = next();
  model.filter_rows = next();
  model.filter_columns = next();
  model.filters = take(static_cast<std::size_t>(model.filter_rows * model.filter_columns) * 4);
  model.token_count = next();
  for (std::int32_t i = 0; i < model.token_count; ++i) {
    model.tokens.push_back(take(static_cast<std::size_t>(next())));
  }
  while (at < bytes.size()) {
    TensorRecord record;
    const std::int32_t dims = next();
    const std::int32_t name_length = next();
    record.type = next();
    std::int64_t rows = 1;
    for (std::int32_t i = 0; i < dims; ++i) {
      record.dims.push_back(next());
      if (i > 0) rows *= record.dims.back();
    }
    record.name = take(static_cast<std::size_t>(name_length));
    const std::size_t row_bytes =
        ggml_row_size(static_cast<ggml_type>(record.type), record.dims[0]);
    record.data = take(row_bytes * static_cast<std::size_t>(rows));
    model.tensors.push_back(std::move(record));
  }
  return model;
}

inline void put(std::string& out, std::int32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

inline std::string write_model(const ModelFile& model) {
  std::string out;
  put(out, static_cast<std::int32_t>(model.magic));
  for (const std::int32_t field : model.header) put(out, field);
  put(out, model.filter_rows);
  put(out, model.filter_columns);
  out += model.filters;
  put(out, model.token_count);
  for (const std::string& token : model.tokens) {
    put(out, static_cast<std::int32_t>(token.size()));
    out += token;
  }
  for (const TensorRecord& record : model.tensors) {
    put(out, static_cast<std::int32_t>(record.dims.size()));
    put(out, static_cast<std::int32_t>(record.name.size()));
    put(out, record.type);
    for (const std::int32_t dim : record.dims) put(out, dim);
    out += record.name;
    out += record.data;
  }
  return out;
}

}  // namespace zanrik::test_models
