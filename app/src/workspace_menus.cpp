#include "app/workspace_menus.h"

#include <QAbstractItemView>
#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>

#include "window/browser_controller.h"

namespace pw::app {

void addFileActions(QMenu* menu, const std::vector<window::FileAction>& entries) {
  for (const auto& entry : entries) {
    QAction* item = menu->addAction(QString::fromStdString(entry.title));
    QObject::connect(item, &QAction::triggered, menu, [perform = entry.perform] {
      if (perform) perform();
    });
  }
}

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
                     if (!menu->isEmpty()) menu->exec(view->viewport()->mapToGlobal(at));
                   });
}

WorkspaceMenus::WorkspaceMenus(QMenuBar* bar, QAction* newWindow, QAction* newTab, Source source,
                               std::function<void()> transfers)
    : QObject(bar),
      newWindow_(newWindow),
      newTab_(newTab),
      source_(std::move(source)),
      transfers_(std::move(transfers)),
      file_(bar->addMenu("文件")),
      view_(bar->addMenu("显示")),
      go_(bar->addMenu("前往")) {
  connect(file_, &QMenu::aboutToShow, this, [this] { buildFile(source_()); });
  connect(view_, &QMenu::aboutToShow, this, [this] { buildView(source_()); });
  connect(go_, &QMenu::aboutToShow, this, [this] { buildGo(source_()); });
  rebuild();
}

void WorkspaceMenus::rebuild() {
  auto bundle = source_();
  buildFile(bundle);
  buildView(bundle);
  buildGo(bundle);
}

void WorkspaceMenus::buildFile(const std::optional<window::WorkspaceActions>& bundle) {
  // The two shared actions stay alive: clear() only deletes the menu's own.
  file_->removeAction(newWindow_);
  file_->removeAction(newTab_);
  file_->clear();
  file_->addAction(newWindow_);
  file_->addAction(newTab_);
  newTab_->setEnabled(bundle.has_value());
  if (!bundle || bundle->edits.empty()) return;
  file_->addSeparator();
  addFileActions(file_, bundle->edits);
}

void WorkspaceMenus::buildView(const std::optional<window::WorkspaceActions>& bundle) {
  view_->clear();
  if (!bundle) return;
  view_->addSection("显示方式");
  auto* modes = new QActionGroup(view_);
  window::ResultMode current = bundle->mode.get();
  for (window::ResultMode mode : window::kAllResultModes) {
    QAction* item = view_->addAction(window::title(mode));
    item->setCheckable(true);
    item->setChecked(mode == current);
    item->setActionGroup(modes);
    connect(item, &QAction::triggered, view_, [set = bundle->mode.set, mode] { set(mode); });
  }
  view_->addSeparator();
  auto toggle = [this](const char* title, const window::Binding<bool>& binding) {
    QAction* item = view_->addAction(title);
    item->setCheckable(true);
    item->setChecked(binding.get());
    connect(item, &QAction::triggered, view_, [binding](bool) { binding.set(!binding.get()); });
  };
  toggle("显示文件信息", bundle->inspector);
  toggle("显示隐藏项目", bundle->hidden);
  view_->addSeparator();
}

void WorkspaceMenus::buildGo(const std::optional<window::WorkspaceActions>& bundle) {
  go_->clear();
  if (bundle) {
    addFileActions(go_, bundle->navigation);
    go_->addSeparator();
  }
  QAction* transfers = go_->addAction("文件传输");
  connect(transfers, &QAction::triggered, go_, [this] {
    if (transfers_) transfers_();
  });
}

}  // namespace pw::app
