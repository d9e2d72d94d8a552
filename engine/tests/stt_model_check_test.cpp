// The model file check on bytes in memory: the generated models pass, and no
// cut of one does, wherever it falls.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "built_paths.hpp"
#include "model_records.hpp"
#include "stt_model_check.hpp"

namespace zanrik {
namespace {

// The first `size` bytes of `bytes` as a model source.
ModelSource memory_source(const std::string& bytes, std::size_t size) {
  return {.size = size, .read = [&bytes, size](std::uint64_t offset, std::span<std::byte> out) {
            if (offset > size || out.size() > size - offset) return false;
            std::memcpy(out.data(), bytes.data() + offset, out.size());
            return true;
          }};
}

TEST(ModelCheck, EveryGeneratedLayoutPasses) {
  for (const char* name : {"hello.bin", "hello-q5_1.bin", "hello-256-q3_k.bin", "hello-english.bin",
                           "hello-turbo.bin"}) {
    SCOPED_TRACE(name);
    const std::string bytes = test_models::read_file(model_path(name));
    const Result<CheckedBytes> checked = check_model(memory_source(bytes, bytes.size()));
    EXPECT_TRUE(checked) << (checked ? "" : render(checked.error()));
  }
}

// whisper.cpp is handed these bytes whatever the file holds by then: every
// field that sizes or names something, and none of the data.
TEST(ModelCheck, WhatIsCheckedIsEveryFieldAndNoData) {
  const std::string bytes = test_models::read_file(model_path("hello.bin"));
  const test_models::ModelFile model = test_models::parse_model(bytes);
  const Result<CheckedBytes> checked = check_model(memory_source(bytes, bytes.size()));
  ASSERT_TRUE(checked);
  std::size_t fields = 4 + 44 + 8 + 4 + 4 * model.tokens.size();
  for (const test_models::TensorRecord& record : model.tensors) {
    fields += 12 + 4 * record.dims.size() + record.name.size();
  }
  EXPECT_EQ(checked->bytes.size(), fields);
  std::size_t from = 0;
  for (std::size_t r = 0; r < checked->offsets.size(); from += checked->lengths[r++]) {
    ASSERT_EQ(bytes.substr(checked->offsets[r], checked->lengths[r]),
              checked->bytes.substr(from, checked->lengths[r]));
  }
}

TEST(ModelCheck, NoCutOfAModelPasses) {
  const std::string bytes = test_models::read_file(model_path("hello.bin"));
  const test_models::ModelFile model = test_models::parse_model(bytes);
  // Every record boundary, and 1, 11 and 12 bytes either side of it.
  std::vector<std::size_t> cuts = {0, 1, 48, 52, 56, 60 + model.filters.size()};
  std::size_t at = bytes.size();
  for (auto record = model.tensors.rbegin(); record != model.tensors.rend(); ++record) {
    at -= 12 + 4 * record->dims.size() + record->name.size() + record->data.size();
    cuts.insert(cuts.end(), {at - 1, at, at + 1, at + 11, at + 12});
  }
  cuts.push_back(bytes.size() - 1);
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(check_model(memory_source(bytes, cut)));
  }
}

}  // namespace
}  // namespace zanrik
