// Plain values of the window: display modes, the Trash confirmation, and the
// settings with their defaults and offered values.
#include <gtest/gtest.h>

#include "window/preferences.h"
#include "window/result_mode.h"
#include "window/window_state.h"

namespace pw::window {
namespace {

// Pins the window's plain values to literal texts and numbers, so a changed raw value, title,
// default or option text fails here. Tables of cases drive the mode, prompt and appearance checks,
// and two small builders supply the edits for the prompt. The preference tests read through a
// Preferences laid over a SettingsStore and compare what comes back with the rows of pickerRows().
// Each test builds its own values, so none relies on another having run.
TEST(ResultModeTest, RawValuesTitlesAndOrder) {
  struct Case {
    int raw;
    std::optional<ResultMode> mode;
  };
  for (const Case& c :
       {Case{0, std::nullopt}, Case{1, ResultMode::icons}, Case{3, ResultMode::columns},
        Case{4, ResultMode::gallery}, Case{5, std::nullopt}, Case{-2, std::nullopt}}) {
    EXPECT_EQ(resultModeFrom(c.raw), c.mode) << c.raw;
  }
  std::vector<std::string> titles;
  for (ResultMode m : kAllResultModes) {
    EXPECT_EQ(resultModeFrom(rawValue(m)), m);
    titles.push_back(title(m));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"图标", "列表", "分栏", "画廊"}));
  EXPECT_STREQ(symbol(ResultMode::gallery), "rectangle.bottomthird.inset.filled");
}

FileEdit trash(const std::string& path) {
  return FileEdit::Trash{FileItem(fileops::fileUrl(path))};
}
// Gives the prompt an edit that it must leave out of both its count and its list.
FileEdit move(const std::string& path) {
  return FileEdit::Move{FileItem(fileops::fileUrl(path), 7),
                        fileops::fileUrl(std::string("/dest"))};
}

// The title is the same whether or not the batch is an undo; only the message changes, gaining the
// warning in front of the paths.
TEST(TrashPromptTest, TitleAndMessageCountOnlyTrashEdits) {
  struct Case {
    std::vector<FileEdit> edits;
    bool undoing;
    std::string title;
    std::string message;
  };
  const std::string warning = "撤销会将以下项目连同后来添加或修改的内容移到废纸篓。\n";
  // Two more than the three paths a message lists, so the last line reports 5 - 3 = 2 others. With
  // two edits that line is absent and no newline trails.
  std::vector<FileEdit> five = {trash("/a"), trash("/b"), trash("/c"), trash("/d"), trash("/e")};
  const Case cases[] = {
      {five, false, "将 5 项移到废纸篓？", "/a\n/b\n/c\n另有 2 项"},
      {five, true, "将 5 项移到废纸篓？", warning + "/a\n/b\n/c\n另有 2 项"},
      {{trash("/x"), trash("/y")}, false, "将 2 项移到废纸篓？", "/x\n/y"},
      // An undo batch that moves two items back and trashes one.
      {{move("/m1"), trash("/t"), move("/m2")}, true, "将 1 项移到废纸篓？", warning + "/t"},
      // Edits without a target do not take a place among the three listed.
      {{move("/m"), trash("/1"), trash("/2"), trash("/3"), trash("/4")},
       false,
       "将 4 项移到废纸篓？",
       "/1\n/2\n/3\n另有 1 项"},
      {{}, false, "将 0 项移到废纸篓？", ""},
  };
  for (const Case& c : cases) {
    TrashPrompt prompt{c.edits, c.undoing, false};
    EXPECT_EQ(prompt.title(), c.title);
    EXPECT_EQ(prompt.message(), c.message);
  }
}

TEST(PreferencesTest, DefaultsWhenNothingIsStored) {
  platform::SettingsStore store("");
  Preferences prefs(store);
  EXPECT_EQ(prefs.appearance(), Appearance::system);
  EXPECT_TRUE(prefs.rememberLayout());
  EXPECT_EQ(prefs.networkInterval(), 300);
  EXPECT_FALSE(prefs.skipCopies());
  EXPECT_FALSE(prefs.globalSearch());
  EXPECT_FALSE(prefs.conserveIndexing());
  for (const PickerRow& row : pickerRows()) {
    int64_t value = prefs.number(row.key, row.fallback);
    // The value in effect with nothing stored must be among the row's options; the assertion below
    // also stops the test before the end iterator is dereferenced.
    auto shown = std::find_if(row.options.begin(), row.options.end(),
                              [&](const PickerOption& o) { return o.value == value; });
    ASSERT_NE(shown, row.options.end()) << row.label;
    if (row.key == std::string(keys::skipCopies)) EXPECT_EQ(shown->text, "保留副本");
    // The interval counts seconds: 300 / 60 gives the five minutes shown.
    if (row.key == std::string(keys::networkInterval)) EXPECT_EQ(shown->text, "每 5 分钟");
    if (row.key == std::string(keys::cpuPercent) || row.key == std::string(keys::diskMiB) ||
        row.key == std::string(keys::memoryGiB) || row.key == std::string(keys::cacheLimit)) {
      EXPECT_EQ(shown->text, "不限制") << row.label;
    }
  }
}

TEST(PreferencesTest, OptionTextsAndUnknownAppearance) {
  std::map<std::string, std::vector<std::string>> texts;
  for (const PickerRow& row : pickerRows()) {
    // Texts are appended in the order offered, so comparing whole lists checks order as well as
    // wording.
    for (const auto& o : row.options) texts[row.key].push_back(o.text);
  }
  EXPECT_EQ(texts[keys::cpuPercent],
            (std::vector<std::string>{"不限制", "25%", "50%", "100%", "200%"}));
  EXPECT_EQ(texts[keys::diskMiB],
            (std::vector<std::string>{"不限制", "8 MiB/s", "32 MiB/s", "64 MiB/s", "128 MiB/s"}));
  EXPECT_EQ(texts[keys::memoryGiB].back(), "16 GiB");
  EXPECT_EQ(texts[keys::cacheLimit][1], "1 GiB");
  EXPECT_EQ(texts[keys::networkInterval],
            (std::vector<std::string>{"手动", "每 5 分钟", "每 15 分钟", "每小时"}));

  platform::SettingsStore store("");
  Preferences prefs(store);
  struct Case {
    platform::SettingValue stored;
    Appearance read;
  };
  // Appearance is stored under its Chinese text, so "dark" is unknown and reads as system, as does
  // a value of the wrong type.
  for (const Case& c :
       {Case{std::string("dark"), Appearance::system}, Case{std::string("深色"), Appearance::dark},
        Case{std::string("浅色"), Appearance::light}, Case{true, Appearance::system}}) {
    ASSERT_TRUE(store.set(keys::appearance, c.stored));
    // One Preferences serves all four cases, so each read must reflect the latest stored value: a
    // kept 深色 would fail the 浅色 case.
    EXPECT_EQ(prefs.appearance(), c.read);
  }
}

}  // namespace
}  // namespace pw::window
