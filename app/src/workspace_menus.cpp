/*
 * Fills the menu bar's menus from the actions of the window's current tab, and supplies the
 * text-field commands and context menus that go with them. A menu is rebuilt each time it is about
 * to show, from a bundle freshly fetched through source_(), so its items match that moment;
 * without a bundle only the entries that need no tab appear or stay enabled. Edit items act on the
 * focused text field if there is one, otherwise on the window's own commands. Host actions are
 * shared with the host, taken out before a menu is cleared and then added again.
 */
#include "app/workspace_menus.h"

#include <QAbstractItemView>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextDocument>
#include <QTextEdit>

#include "window/browser_controller.h"

namespace pw::app {

namespace {

// A menu item's text with the key shown beside its title: QMenu draws what
// follows the tab in the shortcut column, and nothing binds it.
QString withKey(const QString& title, const QString& key) {
  // "复制" with "Ctrl+C" becomes one text with a tab in between; itemTitle() and itemKey() split it
  // again at that tab.
  return key.isEmpty() ? title : title + '\t' + key;
}

// Empties `menu` but keeps the host's actions in it alive.
void clearMenu(QMenu* menu, std::initializer_list<QAction*> kept) {
  // The list must name each host action that the build method adds. Actions the host does not
  // offer are null and skipped.
  for (QAction* action : kept) {
    if (action) menu->removeAction(action);
  }
  menu->clear();
}

void addHostAction(QMenu* menu, QAction* action) {
  if (action) menu->addAction(action);
}

struct EditItem {
  EditCommand command;
  const char* title;
  const char* key;
};

// The order here is the order in the menu, and buildEdit() puts its separator before cut.
constexpr EditItem kEditItems[] = {
    {EditCommand::undo, "撤销", "Ctrl+Z"},  {EditCommand::redo, "重做", "Ctrl+Shift+Z"},
    {EditCommand::cut, "剪切", "Ctrl+X"},   {EditCommand::copy, "复制", "Ctrl+C"},
    {EditCommand::paste, "粘贴", "Ctrl+V"}, {EditCommand::selectAll, "全选", "Ctrl+A"},
};

// The one code path of the three kinds of text fields, which name their
// commands alike.
template <typename Field>
bool documentCan(const Field* field, EditCommand command) {
  bool editable = !field->isReadOnly();
  bool selection = field->textCursor().hasSelection();
  const QTextDocument* document = field->document();
  switch (command) {
    case EditCommand::undo:
      return editable && document->isUndoAvailable();
    case EditCommand::redo:
      return editable && document->isRedoAvailable();
    case EditCommand::cut:
      return editable && selection;
    case EditCommand::copy:
      return selection;
    case EditCommand::paste:
      // canPaste() already takes account of a read-only field and of what the clipboard holds.
      return field->canPaste();
    case EditCommand::selectAll:
      return !document->isEmpty();
  }
  return false;
}

// Works for any class with these six methods, QLineEdit included. It does not test whether the
// command is possible; textDo() does that first.
template <typename Field>
void fieldDo(Field* field, EditCommand command) {
  switch (command) {
    case EditCommand::undo:
      field->undo();
      break;
    case EditCommand::redo:
      field->redo();
      break;
    case EditCommand::cut:
      field->cut();
      break;
    case EditCommand::copy:
      field->copy();
      break;
    case EditCommand::paste:
      field->paste();
      break;
    case EditCommand::selectAll:
      field->selectAll();
      break;
  }
}

// The window's own command behind an edit item, when it can act now.
const std::function<void()>* windowEdit(const window::WindowEdits& edits, EditCommand command) {
  // The result points into edits, so it is valid only as long as that object. It may point to an
  // empty function, which the caller has to test for.
  switch (command) {
    case EditCommand::undo:
      return &edits.undo;
    case EditCommand::redo:
      return &edits.redo;
    case EditCommand::cut:
      return nullptr;  // files are moved by copying and "移动剪贴板项目到此处"
    case EditCommand::copy:
      return &edits.copy;
    case EditCommand::paste:
      return &edits.paste;
    case EditCommand::selectAll:
      return &edits.selectAll;
  }
  return nullptr;
}

}  // namespace

// False for null too, since qobject_cast passes null through.
bool isTextField(const QWidget* field) {
  return qobject_cast<const QLineEdit*>(field) || qobject_cast<const QTextEdit*>(field) ||
         qobject_cast<const QPlainTextEdit*>(field);
}

bool textCan(const QWidget* field, EditCommand command) {
  if (auto* line = qobject_cast<const QLineEdit*>(field)) {
    bool editable = !line->isReadOnly();
    // Text shown in another echo mode, such as a password, must not reach the clipboard: cut and
    // copy are off, while paste and select all remain.
    bool visible = line->echoMode() == QLineEdit::Normal;
    switch (command) {
      case EditCommand::undo:
        return editable && line->isUndoAvailable();
      case EditCommand::redo:
        return editable && line->isRedoAvailable();
      case EditCommand::cut:
        return editable && visible && line->hasSelectedText();
      case EditCommand::copy:
        return visible && line->hasSelectedText();
      case EditCommand::paste:
        return editable && !QApplication::clipboard()->text().isEmpty();
      case EditCommand::selectAll:
        return !line->text().isEmpty();
    }
  }
  if (auto* text = qobject_cast<const QTextEdit*>(field)) return documentCan(text, command);
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(field)) return documentCan(plain, command);
  return false;
}

void textDo(QWidget* field, EditCommand command) {
  // Tested again at the click, as the selection or the clipboard may have changed since the menu
  // was built.
  if (!textCan(field, command)) return;
  // The three classes do not derive from one another, so at most one of these casts succeeds and
  // the command runs once.
  if (auto* line = qobject_cast<QLineEdit*>(field)) fieldDo(line, command);
  if (auto* text = qobject_cast<QTextEdit*>(field)) fieldDo(text, command);
  if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) fieldDo(plain, command);
}

// With keys set, the key is shown as text only and binds no shortcut. An entry without a function
// still gets an item, which does nothing.
void addFileActions(QMenu* menu, const std::vector<window::FileAction>& entries, bool keys) {
  for (const auto& entry : entries) {
    QString title = QString::fromStdString(entry.title);
    QAction* item =
        menu->addAction(keys ? withKey(title, QString::fromStdString(entry.key)) : title);
    // The function is copied into the connection, so the entries may be gone when the item is
    // clicked.
    QObject::connect(item, &QAction::triggered, menu, [perform = entry.perform] {
      if (perform) perform();
    });
  }
}

QString itemTitle(const QAction* item) { return item->text().section('\t', 0, 0); }

// A real shortcut, as host actions have, comes first. Otherwise it is the text after the tab,
// which is empty when there is no tab.
QString itemKey(const QAction* item) {
  if (!item->shortcut().isEmpty()) return item->shortcut().toString(QKeySequence::NativeText);
  return item->text().section('\t', 1);
}

// A row outside the results, such as -1 for a click on empty space, gets the edit actions that
// belong to no row. The caller owns the menu, which may be empty.
std::unique_ptr<QMenu> contextMenu(window::BrowserController& controller, int row) {
  auto menu = std::make_unique<QMenu>();
  const auto& rows = controller.state().browser.results();
  if (row >= 0 && static_cast<size_t>(row) < rows.size()) {
    addFileActions(menu.get(), controller.actions(rows[row]));
  } else {
    addFileActions(menu.get(), controller.editActions(nullptr, true));
  }
  return menu;
}

void attachContextMenus(QAbstractItemView* view, window::BrowserController& controller) {
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(view, &QWidget::customContextMenuRequested, view,
                   [view, &controller](const QPoint& at) {
                     QModelIndex index = view->indexAt(at);
                     auto menu = contextMenu(controller, index.isValid() ? index.row() : -1);
                     // The position is relative to the viewport, not to the view with its frame
                     // and headers. exec() returns only when the menu closes, so the menu lives
                     // long enough as a local.
                     if (!menu->isEmpty()) menu->exec(view->viewport()->mapToGlobal(at));
                   });
}

// A child of the menu bar, so it is deleted with it. The closing rebuild() gives the menus their
// items before any of them is first opened.
WorkspaceMenus::WorkspaceMenus(QMenuBar* bar, HostActions actions, Source source,
                               std::function<void()> transfers)
    : QObject(bar),
      bar_(bar),
      actions_(actions),
      source_(std::move(source)),
      transfers_(std::move(transfers)),
      file_(bar->addMenu("文件")),
      edit_(bar->addMenu("编辑")),
      view_(bar->addMenu("显示")),
      go_(bar->addMenu("前往")) {
  connect(file_, &QMenu::aboutToShow, this, [this] { buildFile(source_()); });
  connect(edit_, &QMenu::aboutToShow, this, [this] { buildEdit(source_()); });
  connect(view_, &QMenu::aboutToShow, this, [this] { buildView(source_()); });
  connect(go_, &QMenu::aboutToShow, this, [this] { buildGo(source_()); });
  rebuild();
}

void WorkspaceMenus::rebuild() {
  auto bundle = source_();
  buildFile(bundle);
  buildEdit(bundle);
  buildView(bundle);
  buildGo(bundle);
}

QWidget* WorkspaceMenus::focusedField() const {
  // The window's focus widget stays while one of its menus is open.
  QWidget* focused = bar_->window()->focusWidget();
  // Null sends the edit menu to the window's own commands, so a field that is hidden but still
  // holds the focus must not count.
  return focused && isTextField(focused) && focused->isVisible() ? focused : nullptr;
}

void WorkspaceMenus::buildFile(const std::optional<window::WorkspaceActions>& bundle) {
  clearMenu(file_, {actions_.newWindow, actions_.newTab, actions_.close, actions_.quit});
  addHostAction(file_, actions_.newWindow);
  addHostAction(file_, actions_.newTab);
  // This switches the shared action, and with it its shortcut. A new host builds its menus before
  // it has a tab, which turns the action off; tabsChanged() turns it on once the tab is in.
  if (actions_.newTab) actions_.newTab->setEnabled(bundle.has_value());
  if (bundle && !bundle->edits.empty()) {
    file_->addSeparator();
    addFileActions(file_, bundle->edits, true);
  }
  if (actions_.close || actions_.quit) file_->addSeparator();
  addHostAction(file_, actions_.close);
  addHostAction(file_, actions_.quit);
}

void WorkspaceMenus::buildEdit(const std::optional<window::WorkspaceActions>& bundle) {
  clearMenu(edit_, {actions_.settings});
  // Guarded, because the field can be deleted between building the menu and the click; the handler
  // tests it again.
  QPointer<QWidget> field = focusedField();
  window::WindowEdits edits = bundle ? bundle->editing : window::WindowEdits{};
  for (const EditItem& entry : kEditItems) {
    if (entry.command == EditCommand::cut) edit_->addSeparator();
    QAction* item = edit_->addAction(withKey(entry.title, entry.key));
    EditCommand command = entry.command;
    // A focused field claims every item, even those it cannot perform now. Copy with no text
    // selected is thus disabled and does not fall through to copying files.
    if (field) {
      item->setEnabled(textCan(field, command));
      connect(item, &QAction::triggered, edit_, [field, command] {
        if (field) textDo(field, command);
      });
      continue;
    }
    const std::function<void()>* own = windowEdit(edits, command);
    item->setEnabled(own && *own);
    // An empty function means the window cannot act now, and the item stays disabled. Connecting
    // copies the function, since edits ends with this method.
    if (own && *own) connect(item, &QAction::triggered, edit_, *own);
  }
  if (actions_.settings) {
    edit_->addSeparator();
    edit_->addAction(actions_.settings);
  }
}

void WorkspaceMenus::buildView(const std::optional<window::WorkspaceActions>& bundle) {
  clearMenu(view_, {actions_.previousTab, actions_.nextTab});
  if (bundle) {
    view_->addSection("显示方式");
    // The group makes the modes exclusive, so choosing one unchecks the others.
    auto* modes = new QActionGroup(view_);
    window::ResultMode current = bundle->mode.get();
    for (window::ResultMode mode : window::kAllResultModes) {
      QAction* item = view_->addAction(
          withKey(window::title(mode), "Ctrl+" + QString::number(window::rawValue(mode))));
      item->setCheckable(true);
      item->setChecked(mode == current);
      item->setActionGroup(modes);
      // The setter and the mode are captured by value, because the bundle does not outlive the
      // build.
      connect(item, &QAction::triggered, view_, [set = bundle->mode.set, mode] { set(mode); });
    }
    view_->addSeparator();
    auto toggle = [this](const char* title, const char* key, const window::Binding<bool>& binding) {
      QAction* item = view_->addAction(withKey(title, key));
      item->setCheckable(true);
      item->setChecked(binding.get());
      // Flips the value read at the click and ignores the item's own check state, which dates from
      // when the menu was built.
      connect(item, &QAction::triggered, view_, [binding](bool) { binding.set(!binding.get()); });
    };
    toggle("显示文件信息", "", bundle->inspector);
    toggle("显示隐藏项目", "Ctrl+Shift+.", bundle->hidden);
    view_->addSeparator();
  }
  addHostAction(view_, actions_.previousTab);
  addHostAction(view_, actions_.nextTab);
}

void WorkspaceMenus::buildGo(const std::optional<window::WorkspaceActions>& bundle) {
  // A plain clear is enough here: this menu holds no host actions.
  go_->clear();
  if (bundle) {
    addFileActions(go_, bundle->navigation, true);
    go_->addSeparator();
  }
  QAction* transfers = go_->addAction("文件传输");
  connect(transfers, &QAction::triggered, go_, [this] {
    if (transfers_) transfers_();
  });
}

}  // namespace pw::app
