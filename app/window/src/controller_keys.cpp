// The window's keys: one table of rows tried in order, the first that
// matches acting and consuming the key; arrow navigation in every display
// mode; the selection step of the arrows and of Quick Look, and what the
// Quick Look sheet shows.
#include <algorithm>
#include <initializer_list>

#include "window/browser_controller.h"

namespace pw::window {

namespace {

// The modifier combinations the table knows. Ctrl stands for the command
// key; a combination holding Meta, or any other, is `other` and matches no row.
enum class Combo { none, ctrl, shiftCtrl, altCtrl, shift, alt, other };

// The mask drops flags outside the four named ones, such as the keypad flag, so an arrow on the
// number pad counts as a plain arrow. The comparisons are exact: Ctrl+Alt+Shift equals none of
// them and ends as `other`.
Combo comboOf(Qt::KeyboardModifiers modifiers) {
  Qt::KeyboardModifiers m =
      modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
  if (m == Qt::NoModifier) return Combo::none;
  if (m == Qt::ControlModifier) return Combo::ctrl;
  if (m == (Qt::ControlModifier | Qt::ShiftModifier)) return Combo::shiftCtrl;
  if (m == (Qt::ControlModifier | Qt::AltModifier)) return Combo::altCtrl;
  if (m == Qt::ShiftModifier) return Combo::shift;
  if (m == Qt::AltModifier) return Combo::alt;
  return Combo::other;
}

bool isArrow(int key) {
  return key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
}
bool isHorizontal(int key) { return key == Qt::Key_Left || key == Qt::Key_Right; }
// Anything but Left and Up yields 1, so callers must have made sure that the key is an arrow. Both
// callers are reached through rows that list only the four arrows.
int64_t deltaOf(int key) { return key == Qt::Key_Left || key == Qt::Key_Up ? -1 : 1; }

}  // namespace

// What a row sees of the key and of the window's stage.
struct BrowserController::KeyContext {
  // A reference to the caller's key press, so a context must not outlive the `handleKey` call that
  // builds it.
  const KeyPress& key;
  Combo combo;
  bool editStage;  // the results hold the keyboard outside a sheet or panel
  bool fullEdit;   // and no folder error is shown and the key is no repeat
  bool folder;     // a folder is shown (else search results)
};

// One row of the key table: the keys and combinations it answers, when it
// applies (stage and condition), and what it does. `act` returns whether the
// key is consumed; a row whose condition fails lets later rows try.
struct BrowserController::KeyRow {
  const char* name;
  std::vector<int> keys;
  std::vector<Combo> combos;
  // Conditions and actions are plain function pointers, so a lambda in the table cannot capture
  // anything. All it needs must come through the controller and the context.
  bool (*when)(const BrowserController&, const KeyContext&);
  bool (*act)(BrowserController&, const KeyContext&);
};

// The table is a function-local static, filled on the first call and shared by all controllers.
// Row order is part of the behaviour: Return is tried as rename (E11) before it is tried as Quick
// Look (G17), and Ctrl+0 as a zoom reset (G3, G6) before it is tried as a mode digit (G16). Moving
// a row can change which command a key reaches.
const std::vector<BrowserController::KeyRow>& BrowserController::keyTable() {
  using C = BrowserController;
  using K = KeyContext;
  // Zoom accepts Ctrl with and without Shift because some keyboard layouts need Shift to produce a
  // plus sign.
  const std::vector<Combo> ctrl = {Combo::ctrl}, zoom = {Combo::ctrl, Combo::shiftCtrl};
  const std::vector<Combo> shiftCtrl = {Combo::shiftCtrl}, altCtrl = {Combo::altCtrl};
  const std::vector<Combo> none = {Combo::none}, shift = {Combo::shift}, alt = {Combo::alt};
  const std::vector<int> arrows = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down};
  const std::vector<int> digits = {Qt::Key_0, Qt::Key_1, Qt::Key_2, Qt::Key_3, Qt::Key_4,
                                   Qt::Key_5, Qt::Key_6, Qt::Key_7, Qt::Key_8, Qt::Key_9};
  // `full` is the stricter of the two editing conditions. It also fails on auto-repeat, so a held
  // Ctrl+V pastes once, while rows using `edit` keep acting as the key repeats.
  auto full = [](const C&, const K& k) { return k.fullEdit; };
  auto edit = [](const C&, const K& k) { return k.editStage; };
  // This only rules out Quick Look. The search field may hold the keyboard, so rows using it also
  // work while text is being entered, unlike those using `outsideText`.
  auto general = [](const C& c, const K&) { return !c.state_.quickLook; };
  auto icons = [](const C& c, const K&) {
    return !c.state_.quickLook && c.state_.mode == ResultMode::icons;
  };
  auto list = [](const C& c, const K&) {
    return !c.state_.quickLook && c.state_.mode == ResultMode::list;
  };
  auto quickLook = [](const C& c, const K&) { return c.state_.quickLook; };
  auto outsideText = [](const C& c, const K& k) { return !c.state_.quickLook && !k.key.textInput; };

  static const std::vector<KeyRow> table = {
      {"E1",
       {Qt::Key_C},
       ctrl,
       full,
       [](C& c, const K&) {
         c.withItems(nullptr, false, [](C& w, std::vector<FileItem> i) { w.copyFiles(i); });
         return true;
       }},
      {"E2",
       {Qt::Key_C},
       altCtrl,
       full,
       [](C& c, const K&) {
         c.withItems(nullptr, true, [](C& w, std::vector<FileItem> i) { w.copyPaths(i); });
         return true;
       }},
      {"E3",
       {Qt::Key_V},
       ctrl,
       full,
       [](C& c, const K&) {
         c.paste(false);
         return true;
       }},
      {"E4",
       {Qt::Key_V},
       altCtrl,
       full,
       [](C& c, const K&) {
         c.paste(true);
         return true;
       }},
      {"E5",
       {Qt::Key_N},
       shiftCtrl,
       full,
       [](C& c, const K&) {
         c.promptName(std::nullopt);
         return true;
       }},
      {"E6",
       {Qt::Key_Z},
       ctrl,
       full,
       [](C& c, const K&) {
         c.undoEdits(false);
         return true;
       }},
      {"E7",
       {Qt::Key_Z},
       shiftCtrl,
       full,
       [](C& c, const K&) {
         c.undoEdits(true);
         return true;
       }},
      {"E8",
       {Qt::Key_Backspace},
       ctrl,
       full,
       [](C& c, const K&) {
         c.withItems(nullptr, false, [](C& w, std::vector<FileItem> i) { w.confirmTrash(i); });
         return true;
       }},
      {"E9",
       {Qt::Key_A},
       ctrl,
       edit,
       [](C& c, const K&) {
         c.selectAll();
         return true;
       }},
      {"E10", arrows, shift, edit,
       [](C& c, const K& k) {
         // In the icon grid, Up and Down step a whole line of icons. With 5 columns Shift+Down
         // gives 1 * 5 = 5 and Shift+Up gives -5, while Left and Right still move by one. The
         // final `true` extends the selection.
         bool grid = c.state_.mode == ResultMode::icons && !isHorizontal(k.key.key);
         c.moveSelection(deltaOf(k.key.key) * (grid ? c.state_.gridColumns : 1), true);
         return true;
       }},
      {"E11",
       {Qt::Key_Return},
       none,
       [](const C& c, const K& k) {
         // When this fails, Return goes on to G17 and shows Quick Look, as it does for search
         // results. A held Return also falls through, because `fullEdit` is false on a repeat; G17
         // then consumes it without acting.
         return k.fullEdit && k.folder && !c.state_.selected.ids.empty();
       },
       [](C& c, const K&) {
         c.withItems(nullptr, false, [](C& w, std::vector<FileItem> i) { w.renameItems(i); });
         return true;
       }},
      // The Linux desktop's keys beside the table's own, to the same
      // commands: F2 renames, Delete moves to the Trash, Alt and the arrows
      // travel, Alt+Home goes home. In a text field they keep their meaning.
      {"L1",
       {Qt::Key_F2},
       none,
       [](const C& c, const K& k) { return k.fullEdit && !c.state_.selected.ids.empty(); },
       [](C& c, const K&) {
         c.withItems(nullptr, false, [](C& w, std::vector<FileItem> i) { w.renameItems(i); });
         return true;
       }},
      {"L2",
       {Qt::Key_Delete},
       none,
       full,
       [](C& c, const K&) {
         c.withItems(nullptr, false, [](C& w, std::vector<FileItem> i) { w.confirmTrash(i); });
         return true;
       }},
      {"L3",
       {Qt::Key_Left, Qt::Key_Right},
       alt,
       outsideText,
       [](C& c, const K& k) {
         c.travel(k.key.key == Qt::Key_Left);
         return true;
       }},
      {"L4",
       {Qt::Key_Up},
       alt,
       [](const C& c, const K& k) { return !c.state_.quickLook && !k.key.textInput && k.folder; },
       [](C& c, const K&) {
         c.goUp();
         return true;
       }},
      {"L5",
       {Qt::Key_Home},
       alt,
       outsideText,
       [](C& c, const K&) {
         c.open(browser::Browser::home());
         return true;
       }},
      {"G1",
       {Qt::Key_Plus, Qt::Key_Equal},
       zoom,
       icons,
       [](C& c, const K&) {
         // Steps of 8 are clamped at the ends: from 62 the size climbs to 142 and then stops at
         // 144 rather than 150. Going down from there gives 136, so the steps no longer pass
         // through 62; G3 restores that size.
         c.state_.iconSize = std::min(c.state_.iconSize + 8, 144.0);
         c.touch();
         return true;
       }},
      {"G2",
       {Qt::Key_Minus},
       zoom,
       icons,
       [](C& c, const K&) {
         // The lower clamp works the same way: 62, 54, 46, 38, then 32 instead of 30.
         c.state_.iconSize = std::max(c.state_.iconSize - 8, 32.0);
         c.touch();
         return true;
       }},
      {"G3",
       {Qt::Key_0},
       zoom,
       icons,
       [](C& c, const K&) {
         c.state_.iconSize = 62;
         c.touch();
         return true;
       }},
      {"G4",
       {Qt::Key_Plus, Qt::Key_Equal},
       zoom,
       list,
       [](C& c, const K&) {
         c.resizeRows(c.state_.rowHeight + 2);
         return true;
       }},
      {"G5",
       {Qt::Key_Minus},
       zoom,
       list,
       [](C& c, const K&) {
         c.resizeRows(c.state_.rowHeight - 2);
         return true;
       }},
      {"G6",
       {Qt::Key_0},
       zoom,
       list,
       [](C& c, const K&) {
         c.resizeRows(20);
         return true;
       }},
      {"G7",
       {Qt::Key_G},
       shiftCtrl,
       general,
       [](C& c, const K&) {
         c.showSheet(Sheet::goToFolder);
         return true;
       }},
      {"G8",
       {Qt::Key_Period, Qt::Key_Greater},
       shiftCtrl,
       [](const C& c, const K& k) { return !c.state_.quickLook && k.folder; },
       [](C& c, const K& k) {
         // A repeat is consumed but does nothing; otherwise holding the key would flip hidden
         // files on and off.
         if (!k.key.autoRepeat) c.setShowHidden(!c.state_.showHidden);
         return true;
       }},
      {"G9",
       {Qt::Key_K},
       ctrl,
       general,
       [](C& c, const K&) {
         c.showSheet(Sheet::storage);
         return true;
       }},
      {"G10",
       {Qt::Key_BracketLeft},
       ctrl,
       general,
       [](C& c, const K&) {
         c.travel(true);
         return true;
       }},
      {"G11",
       {Qt::Key_BracketRight},
       ctrl,
       general,
       [](C& c, const K&) {
         c.travel(false);
         return true;
       }},
      {"G12",
       {Qt::Key_R},
       ctrl,
       general,
       [](C& c, const K& k) {
         // A folder is refreshed through the window's own revision counter, which `changeLocation`
         // also raises. For search results the shares revision in the registry is renewed instead.
         if (k.folder) {
           ++c.state_.refreshRevision;
         } else {
           c.services_.registry.renewSharesRevision();
         }
         c.touch();
         return true;
       }},
      {"G13",
       {Qt::Key_Up},
       ctrl,
       [](const C& c, const K& k) {
         // Requiring focus on the results leaves Ctrl+Up to the search field while that has the
         // keyboard.
         return !c.state_.quickLook && c.state_.focus == Focus::results && k.folder;
       },
       [](C& c, const K&) {
         c.goUp();
         return true;
       }},
      {"G14",
       {Qt::Key_Down},
       ctrl,
       [](const C& c, const K&) { return !c.state_.quickLook && c.state_.focus == Focus::results; },
       [](C& c, const K& k) {
         auto index = c.state_.selectedIndex();
         // The index is checked before it is used on the results. With nothing selected, or on a
         // repeat, the key is still consumed, so holding Ctrl+Down cannot descend through several
         // folders.
         if (!k.key.autoRepeat && index) c.openItem(c.state_.browser.results()[*index]);
         return true;
       }},
      {"G15",
       {Qt::Key_F},
       ctrl,
       general,
       [](C& c, const K&) {
         c.focusSearch();
         return true;
       }},
      {"G16", digits, ctrl,
       [](const C& c, const K& k) {
         // The digit is the mode's number: Key_2 minus Key_0 asks for mode 2. A digit without a
         // mode fails here and is left unconsumed, and this check is what lets the action
         // dereference the same lookup.
         return !c.state_.quickLook && resultModeFrom(k.key.key - Qt::Key_0).has_value();
       },
       [](C& c, const K& k) {
         c.setMode(*resultModeFrom(k.key.key - Qt::Key_0));
         c.setFocus(Focus::results);
         return true;
       }},
      {"G17",
       {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space},
       none,
       [](const C& c, const K& k) {
         // Space counts only while the results have focus, so that it can still be typed in the
         // search field. Return and Enter open Quick Look from the field too.
         return !c.state_.quickLook &&
                (k.key.key != Qt::Key_Space || c.state_.focus == Focus::results);
       },
       [](C& c, const K& k) {
         // Without a selected row there would be nothing to show, so the flag stays down, yet the
         // key is consumed.
         if (!k.key.autoRepeat && c.state_.selectedIndex()) {
           c.state_.quickLook = true;
           c.touch();
         }
         return true;
       }},
      {"G18",
       {Qt::Key_Escape},
       none,
       general,
       [](C& c, const K&) {
         c.endSearch();
         return true;
       }},
      {"G19", arrows, none, general, [](C& c, const K& k) { return c.arrowKey(k); }},
      {"Q1",
       {Qt::Key_Space, Qt::Key_Escape},
       none,
       quickLook,
       [](C& c, const K& k) {
         // Space also opens Quick Look in G17. If repeats were obeyed here, holding it would open
         // the sheet and close it again at once.
         if (!k.key.autoRepeat) c.closeQuickLook();
         return true;
       }},
      {"Q2",
       {Qt::Key_Left, Qt::Key_Up},
       none,
       quickLook,
       [](C& c, const K&) {
         // In Quick Look, Up and Left both mean the previous file, one step in every mode, even in
         // the icon grid. The sheet follows because `quickLookContent` reads the selection.
         c.moveSelection(-1, false);
         return true;
       }},
      {"Q3",
       {Qt::Key_Right, Qt::Key_Down},
       none,
       quickLook,
       [](C& c, const K&) {
         c.moveSelection(1, false);
         return true;
       }},
  };
  return table;
}

// Returns whether the key was consumed; false leaves it to whoever else handles it.
bool BrowserController::handleKey(const KeyPress& key) {
  WindowState& s = state_;
  // The gate: keys of other windows, of any open dialog, of the error alert
  // and of a composing input method are not ours.
  const QObject* own = s.reference.window.data();
  if (!own) return false;
  // Keys from a sheet attached to this window pass as well. They cannot reach the editing rows,
  // because `editStage` below demands that there is no sheet parent.
  if (key.window != own && key.sheetParent != own) return false;
  if (s.enteringPath || s.choosing || s.managingStorage || s.browsingTrash || s.tips ||
      s.settings || s.columnSettings || s.namePrompt || !s.batch.empty() || !s.tagging.empty() ||
      s.copies || s.trashPrompt || s.unopenable || services_.registry.alert()) {
    return false;
  }
  // While an input method is composing, keys such as Return and the arrows belong to its candidate
  // text.
  if (key.composing) return false;

  bool editStage =
      !s.quickLook && s.focus == Focus::results && !key.textInput && !key.sheetParent && !key.modal;
  // Stage and folder state are worked out once here, so every row tested for this key press judges
  // by the same values.
  KeyContext context{key, comboOf(key.modifiers), editStage,
                     editStage && !s.directoryError && !key.autoRepeat,
                     s.browser.directory().has_value()};
  if (context.combo == Combo::other) return false;
  for (const KeyRow& row : keyTable()) {
    if (std::find(row.keys.begin(), row.keys.end(), key.key) == row.keys.end()) continue;
    if (std::find(row.combos.begin(), row.combos.end(), context.combo) == row.combos.end()) {
      continue;
    }
    // Only a failed condition moves on to later rows. Once a row acts, its result is final: if
    // `arrowKey` returns false in G19, no further row is tried.
    if (!row.when(*this, context)) continue;
    return row.act(*this, context);
  }
  return false;
}

// Plain arrows outside Quick Look end here. The meaning depends on the mode, on whether a folder
// or search results are shown, and on the axis; false means the key was not used.
bool BrowserController::arrowKey(const KeyContext& k) {
  WindowState& s = state_;
  int key = k.key.key;
  bool horizontal = isHorizontal(key);
  // Left and Right must keep moving the cursor in the search field. Up and Down carry on and pull
  // focus to the results further down.
  if (horizontal && s.focus == Focus::search) return false;
  auto index = s.selectedIndex();
  if (horizontal && s.mode == ResultMode::list && k.folder) {
    if (!index) return false;
    const BrowserFile& row = s.browser.results()[*index];
    bool open = s.expanded.contains(row.id);
    // In a folder's list the horizontal arrows work a tree: Right opens a closed folder and Left
    // closes an open one. Left on any other nested row selects the folder holding it. The
    // remaining cases, such as Right on a plain file, are consumed without effect.
    if (row.isDirectory && ((key == Qt::Key_Right && !open) || (key == Qt::Key_Left && open))) {
      toggleExpansion(row);
    } else if (key == Qt::Key_Left && s.depths.contains(row.id)) {
      // A row's parent path serves as the id of the parent's row, so no lookup in the results is
      // needed.
      s.selected = FileSelection(row.directory());
      touch();
    }
    return true;
  }
  // A list of search results has no tree to open or close, so the key is passed on before focus is
  // touched.
  if (horizontal && s.mode == ResultMode::list) return false;
  int64_t delta = deltaOf(key);
  setFocus(Focus::results);
  // In a folder's columns, Left goes to the parent and Right enters the selected folder. Right on
  // a file, or with nothing selected, does nothing but is still consumed.
  if (s.mode == ResultMode::columns && k.folder && horizontal) {
    if (key == Qt::Key_Left) {
      goUp();
    } else if (index && s.browser.results()[*index].isDirectory) {
      openItem(s.browser.results()[*index]);
    }
  } else if (s.mode == ResultMode::columns && !k.folder) {
    moveInColumns(delta, horizontal);
  } else {
    // Only vertical moves in the icon grid jump by a full line; with 4 columns Down becomes an
    // offset of 4.
    bool grid = s.mode == ResultMode::icons && !horizontal;
    moveSelection(delta * (grid ? s.gridColumns : 1), false);
  }
  return true;
}

// Collects the loaded results that share both device and folder with the focused file, keeping
// their order. Device matters because two devices can have folders of the same name.
std::vector<BrowserFile> BrowserController::filesColumn(const BrowserFile& focused) const {
  std::vector<BrowserFile> column;
  for (const BrowserFile& row : state_.browser.results()) {
    if (row.device == focused.device && row.folder == focused.folder) column.push_back(row);
  }
  return column;
}

// Moves the primary selection by `offset` rows. If the target lies outside the loaded rows, the
// move is handed to `loadMore` instead; in a list of 10 with row 8 selected, an offset of 4 gives
// 12 and takes that way.
void BrowserController::moveSelection(int64_t offset, bool extend) {
  WindowState& s = state_;
  bool search = !s.browser.directory();
  std::vector<BrowserFile> rows = s.browser.results();
  auto focused = s.selectedIndex();
  // In the columns of a search, movement stays within the focused file's folder. From here on
  // `focused` no longer indexes `rows`, which is why the position is looked up again by id.
  if (s.mode == ResultMode::columns && search && focused) rows = filesColumn(rows[*focused]);
  if (rows.empty()) {
    s.selected = FileSelection();
    touch();
    return;
  }
  auto at = std::find_if(rows.begin(), rows.end(), [&](const BrowserFile& r) {
    return s.selected.primary && r.id == *s.selected.primary;
  });
  // With no primary selection, or one that is not among these rows, any move lands on the first
  // row, whatever the offset.
  if (at == rows.end()) {
    s.selected = FileSelection(rows.front().id);
    touch();
    return;
  }
  int64_t target = (at - rows.begin()) + offset;
  if (target >= 0 && target < static_cast<int64_t>(rows.size())) {
    // Choosing a particular row ends the state in which all hits count as selected.
    s.selectAllHits = false;
    s.selected.select(rows[target], rows, extend, false);
    touch();
  } else if (target >= static_cast<int64_t>(rows.size())) {
    // The offset and `extend` go along so that the step is not lost. The last argument tells the
    // direction: false past the end, true before the start.
    loadMore(std::nullopt, offset, extend, false);
  } else if (s.rowOffset >= 1 && s.mode != ResultMode::columns) {
    loadMore(std::nullopt, offset, extend, true);
  }
}

// Describes the selected file with its zero-based position and the count to show beside it, or
// returns nothing when no row is selected.
std::optional<BrowserController::QuickLookContent> BrowserController::quickLookContent() const {
  const WindowState& s = state_;
  auto k = s.selectedIndex();
  if (!k) return std::nullopt;
  const auto& rows = s.browser.results();
  QuickLookContent content{rows[*k], s.browser.offline().contains(rows[*k].device), 0, 0};
  // The position counts from the start of all hits: with 100 hits before the loaded rows, row 3 is
  // at 103.
  int64_t position = s.rowOffset + static_cast<int64_t>(*k);
  if (s.mode == ResultMode::columns && !s.browser.directory()) {
    auto column = filesColumn(content.file);
    auto at = std::find_if(column.begin(), column.end(),
                           [&](const BrowserFile& r) { return r.id == content.file.id; });
    content.index = at != column.end() ? at - column.begin() : position;
    // Taking the larger value keeps the count from falling below the number of rows already loaded
    // for this folder.
    content.count = std::max<int64_t>(static_cast<int64_t>(column.size()), s.folderTotal);
  } else {
    content.index = position;
    // A folder is counted by its rows, but a search by its total, since only some of the hits may
    // be loaded.
    content.count = s.browser.directory() ? static_cast<int64_t>(rows.size()) : s.browser.total;
  }
  return content;
}

void BrowserController::selectAll() {
  WindowState& s = state_;
  // In a search the loaded rows may be only part of the hits, so this flag widens the selection to
  // all of them. In a folder the rows are enough.
  s.selectAllHits = !s.browser.directory().has_value();
  s.selected.replace(s.browser.results(), s.selected.primary);
  touch();
}

void BrowserController::closeQuickLook() {
  // Only the flag changes, so the file last reached with the arrows in Quick Look stays selected
  // in the results.
  state_.quickLook = false;
  touch();
}

}  // namespace pw::window
