/*
 * Round-trips each kind in `kAllFileKinds` through JSON text, then checks the exact error text for
 * values that name no kind.
 */
#include "text/file_kind_json.h"

#include <gtest/gtest.h>

namespace pw::core {
namespace {

TEST(FileKindJson, WritesAndReadsTheNames) {
  for (FileKind kind : kAllFileKinds) {
    nlohmann::json written = file_kind_to_json(kind);
    ASSERT_TRUE(written.is_string());
    EXPECT_EQ(written.dump(), "\"" + std::string(file_kind_name(kind)) + "\"");
    // Parsing the dumped text again, not reusing `written`, puts the serialised form itself
    // through the reader.
    EXPECT_EQ(file_kind_from_json(nlohmann::json::parse(written.dump())), kind);
  }
}

// Messages are compared whole, so rewording one or reordering the listed names fails here. A
// string that matches no name, such as "Folder" with its capital, is an unknown variant; other
// JSON types are an invalid type, even an array holding "image".
TEST(FileKindJson, ReadingFailures) {
  const struct {
    std::string_view json;
    std::string_view message;
  } cases[] = {
      {R"("Folder")",
       "unknown variant `Folder`, expected one of `folder`, `document`, `image`, `video`, `audio`, "
       "`archive`"},
      {R"("")",
       "unknown variant ``, expected one of `folder`, `document`, `image`, `video`, `audio`, "
       "`archive`"},
      {"3", "invalid type: integer `3`, expected enum FileKind"},
      {"-3", "invalid type: integer `-3`, expected enum FileKind"},
      {"true", "invalid type: boolean `true`, expected enum FileKind"},
      {"null", "invalid type: null, expected enum FileKind"},
      {"1.5", "invalid type: floating point `1.5`, expected enum FileKind"},
      {R"(["image"])", "invalid type: sequence, expected enum FileKind"},
      {R"({"image": null})", "invalid type: map, expected enum FileKind"},
  };
  for (const auto& c : cases) {
    auto result = file_kind_from_json(nlohmann::json::parse(c.json));
    // Must stop here on a successful read, as `error()` below needs a failed result.
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace pw::core
