// The column browser's three columns against a plain derivation of the same
// rules, row by row with linear searches and ICU's NFC through the browser
// model, over seeded rows: devices that share a name but not a root, folders
// in composed and decomposed forms, upper and lower case, Han names, the
// location's top "." and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "browser/sort_order.h"
#include "window/result_views.h"
#include "window_fixtures.h"

namespace pw::window {
namespace {

using testing::externalDevice;
using testing::hitRow;

// The columns as the rules read, with no shortcut taken.
ColumnContents plainContents(ResultColumn column, const std::vector<BrowserFile>& rows,
                             const BrowserFile& selected) {
  ColumnContents out;
  switch (column) {
    case ResultColumn::devices: {
      for (const BrowserFile& row : rows) {
        bool seen = std::any_of(out.rows.begin(), out.rows.end(),
                                [&](const BrowserFile& r) { return r.device == row.device; });
        if (!seen) out.rows.push_back(row);
      }
      out.current = selected.id;
      for (const BrowserFile& row : out.rows) {
        if (row.device == selected.device) out.current = row.id;
      }
      return out;
    }
    case ResultColumn::folders: {
      for (const BrowserFile& row : rows) {
        if (row.device != selected.device) continue;
        bool seen = std::any_of(out.rows.begin(), out.rows.end(),
                                [&](const BrowserFile& r) { return r.folder == row.folder; });
        if (!seen) out.rows.push_back(row);
      }
      std::stable_sort(out.rows.begin(), out.rows.end(),
                       [](const BrowserFile& a, const BrowserFile& b) {
                         const std::string x = browser::normalizedText(a.folder);
                         const std::string y = browser::normalizedText(b.folder);
                         return x != y ? x < y : a.folder < b.folder;
                       });
      out.current = selected.id;
      for (const BrowserFile& row : out.rows) {
        if (row.folder == selected.folder) out.current = row.id;
      }
      return out;
    }
    case ResultColumn::files:
      for (const BrowserFile& row : rows) {
        if (row.device == selected.device && row.folder == selected.folder) out.rows.push_back(row);
      }
      out.current = selected.id;
      return out;
  }
  return out;
}

// `count` rows drawn from a small set of devices and folders by `seed`,
// runs of one device and one folder mixed with scattered rows.
std::vector<BrowserFile> seededRows(unsigned seed, size_t count) {
  std::vector<sources::Device> devices = {externalDevice("数据盘"), externalDevice("备份盘"),
                                          externalDevice("U")};
  // One name, another root: a device of its own.
  sources::Device twin = externalDevice("数据盘");
  twin.root = "/media/u/数据盘";
  devices.push_back(twin);
  sources::Device share = externalDevice("备份盘");
  share.volumeID = "vol-2";
  devices.push_back(share);
  const std::vector<std::string> folders = {
      ".",
      "a",
      "A",
      "b/x",
      "B/y",
      "caf\xc3\xa9",   // é composed
      "cafe\xcc\x81",  // e and a combining acute
      "caf\xc3\xa9/\xe6\x96\x87\xe6\xa1\xa3",
      "\xe9\xa1\xb9\xe7\x9b\xae/2024",  // 项目
      "\xe9\xa1\xb9\xe7\x9b\xae",
      "\xe8\xb5\x84\xe6\x96\x99",  // 资料
      "\xef\xbc\xa1",              // fullwidth A
      "A\xcc\x8a/x",               // A and a combining ring: Å once composed
      "\xc3\x85/x",                // Å composed
      "\xe2\x84\xab/x",            // the Angstrom sign, Å after NFC
      "bad\xff",                   // not UTF-8
      "z",
  };
  std::mt19937 random(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  std::vector<BrowserFile> rows;
  size_t device = 0, folder = 0;
  for (size_t i = 0; i < count; ++i) {
    if (pick(4) == 0) device = pick(devices.size());
    if (pick(3) == 0) folder = pick(folders.size());
    rows.push_back(hitRow(devices[device], folders[folder] + "/f" + std::to_string(i) + ".txt"));
    if (folders[folder] == ".") {
      rows.back().folder = ".";
      rows.back().relative = "f" + std::to_string(i) + ".txt";
    }
  }
  return rows;
}

TEST(ColumnContentsDifferentialTest, MatchesThePlainDerivationOverSeededRows) {
  ColumnContentsCache cache;
  int64_t revision = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    // Small and larger sets, so that the cache's columns both grow and
    // shrink from one derivation to the next.
    const std::vector<BrowserFile> rows = seededRows(seed, seed % 3 == 0 ? 12 : 300);
    std::mt19937 random(seed * 7919);
    std::vector<BrowserFile> chosen;
    for (int k = 0; k < 4; ++k) chosen.push_back(rows[random() % rows.size()]);
    // A row of a device and folder no row has.
    chosen.push_back(hitRow(externalDevice("别处"), "nowhere/1.txt"));
    // A row of a known device in a folder no row has.
    chosen.push_back(hitRow(rows[0].device, "\xe6\x96\xb0/1.txt"));
    for (const BrowserFile& selected : chosen) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", selected " + selected.id);
      const auto& cached = cache.get(++revision, rows, selected);
      for (ResultColumn column : kAllResultColumns) {
        SCOPED_TRACE(title(column));
        const ColumnContents want = plainContents(column, rows, selected);
        const ColumnContents got = contents(column, rows, selected);
        EXPECT_EQ(testing::rowIDs(got.rows), testing::rowIDs(want.rows));
        EXPECT_TRUE(got.rows == want.rows) << "whole rows, not only their ids";
        EXPECT_EQ(got.current, want.current);
        const ColumnContents& again = cached[rawValue(column)];
        EXPECT_TRUE(again.rows == want.rows);
        EXPECT_EQ(again.current, want.current);
      }
    }
  }
}

TEST(ColumnContentsDifferentialTest, OneFolderPerNormalFormStaysApartByItsBytes) {
  // Composed and decomposed "café" are one text after NFC yet two folders;
  // the Angstrom sign, Å composed and A with a ring are three more. Folders
  // go by their normal form, those of one form by their bytes.
  auto disk = externalDevice("数据盘");
  std::vector<BrowserFile> rows = {
      hitRow(disk, "cafe\xcc\x81/1.txt"), hitRow(disk, "caf\xc3\xa9/2.txt"),
      hitRow(disk, "\xe2\x84\xab/3.txt"), hitRow(disk, "A\xcc\x8a/4.txt"),
      hitRow(disk, "\xc3\x85/5.txt"),     hitRow(disk, "cafe/6.txt"),
  };
  ColumnContents got = contents(ResultColumn::folders, rows, rows[0]);
  std::vector<std::string> folders;
  for (const BrowserFile& row : got.rows) folders.push_back(row.folder);
  // "cafe" < "café" (e before U+00E9) < "Å" (c before U+00C5); the café
  // pair by bytes (e before U+00E9's lead byte), the Å three likewise.
  EXPECT_EQ(folders, (std::vector<std::string>{"cafe", "cafe\xcc\x81", "caf\xc3\xa9", "A\xcc\x8a",
                                               "\xc3\x85", "\xe2\x84\xab"}));
  EXPECT_EQ(got.current, rows[0].id);
}

}  // namespace
}  // namespace pw::window
