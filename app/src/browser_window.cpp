#include "app/browser_window.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/folder_navigation_views.h"
#include "app/look.h"
#include "app/quick_look_host.h"
#include "app/search_input.h"
#include "app/search_tools.h"
#include "app/storage_sheet.h"
#include "app/workspace_menus.h"
#include "browser/file_details.h"
#include "commands_ui/command_sheets.h"
#include "frame_ui/result_header_view.h"
#include "frame_ui/scope_bar_view.h"
#include "frame_ui/search_bar_view.h"
#include "frame_ui/sidebar_view.h"
#include "frame_ui/status_bar_view.h"
#include "inspector/inspector_panel.h"
#include "inspector/quick_look.h"
#include "results_ui/list_views.h"
#include "results_ui/result_area.h"

namespace pw::app {

using window::BrowserController;
using window::Focus;
using window::InspectorPart;

namespace {

QFrame* divider(QWidget* parent, bool vertical) {
  auto* line = new QFrame(parent);
  line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

}  // namespace

BrowserWindow::BrowserWindow(std::unique_ptr<BrowserController> controller, QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      frame_(std::make_unique<window::FrameActions>(*controller_, controller_->services().index,
                                                    controller_->services().places)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = buildSidebar();
  row->addWidget(sidebar_);
  row->addWidget(divider(this, true));
  row->addWidget(buildMain(), 1);

  connect(controller_.get(), &BrowserController::changed, this, &BrowserWindow::render);
  new QuickLookHost(this, *controller_);
  commandSheets_ = new commands::CommandSheets(*controller_, this);
  connect(controller_.get(), &BrowserController::selectSearchText, this, [this] {
    search_->setFocus(Qt::ShortcutFocusReason);
    search_->selectAll();
  });
  qApp->installEventFilter(this);
  inspectorPause_ = new QTimer(this);
  inspectorPause_->setSingleShot(true);
  inspectorPause_->setInterval(kInspectorPauseMs);
  connect(inspectorPause_, &QTimer::timeout, this, [this] { renderInspector(true); });
  tintIcons();
  render();
}

BrowserWindow::~BrowserWindow() {
  qApp->removeEventFilter(this);
  search_->disconnect(this);  // losing focus while torn down is no user action
  controller_->windowClosed();
}

QWidget* BrowserWindow::buildSidebar() { return new frame_ui::SidebarView(*frame_, this); }

QWidget* BrowserWindow::buildMain() {
  auto* main = new QWidget(this);
  main->setAutoFillBackground(true);
  main->setBackgroundRole(QPalette::Base);
  auto* column = new QVBoxLayout(main);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Search bar, around the query field; the filter and history buttons
  // are the search tools'.
  search_ = new SearchInput(main);
  auto* tools = new SearchTools(*controller_, main);
  tools->hide();
  column->addWidget(new frame_ui::SearchBarView(*frame_, search_, tools->filterButton(),
                                                tools->historyButton(), main));
  connect(search_, &SearchInput::userEdited, this,
          [this](const QString& text) { controller_->updateSearch(text.toStdString()); });
  connect(search_, &SearchInput::editingChanged, this, [this](bool editing) {
    controller_->setFocus(editing ? Focus::search : Focus::results);
  });

  // Scope row, while searching.
  scopeRow_ = new frame_ui::ScopeBarView(*frame_, main);
  column->addWidget(scopeRow_);
  column->addWidget(divider(main, false));

  // Content row: results column, then the inspector part.
  auto* content = new QHBoxLayout();
  content->setSpacing(0);
  auto* results = new QVBoxLayout();
  results->setSpacing(0);
  crumbs_ = new BreadcrumbRow(*controller_, main);
  auto* headerView = new frame_ui::ResultHeaderView(*frame_, crumbs_, main);
  headerRow_ = headerView;
  count_ = headerView->badge();
  auto* header = headerView->toolsRow();
  results->addWidget(headerRow_);

  // The result area: the view of the display mode under the empty-state
  // message; the area as a whole takes dropped files. Its list tools go to
  // the right of the header.
  resultArea_ = new QWidget(main);
  resultArea_->setAcceptDrops(true);
  resultArea_->installEventFilter(this);
  auto* area = new QVBoxLayout(resultArea_);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(0);
  results_ = new results_ui::ResultArea(*controller_, resultArea_);
  area->addWidget(results_, 1);
  header->addWidget(&results_->titleTools());
  results_->titleTools().show();
  results->addWidget(resultArea_, 1);
  content->addLayout(results, 1);

  inspectorDivider_ = divider(main, true);
  content->addWidget(inspectorDivider_);
  // The inspector part holds the panel of the inspected row (renderInspector).
  inspector_ = new QWidget(main);
  inspector_->setFixedWidth(inspector::InspectorPanel::kWidth);
  auto* panel = new QVBoxLayout(inspector_);
  panel->setContentsMargins(0, 0, 0, 0);
  panel->setSpacing(0);
  content->addWidget(inspector_);
  column->addLayout(content, 1);

  column->addWidget(divider(main, false));
  auto* statusBar = new frame_ui::StatusBarView(*frame_, main);
  column->addWidget(statusBar);
  return main;
}

QWidget* BrowserWindow::resultArea() const { return resultArea_; }

void BrowserWindow::tintIcons() {
  QColor muted = palette().color(QPalette::PlaceholderText);
  for (auto* button : findChildren<QToolButton*>()) {
    QString symbol = button->property("symbol").toString();
    // The frame's views tint their own buttons (they mark them with "tint").
    if (!symbol.isEmpty() && !button->property("tint").isValid()) {
      button->setIcon(symbolIcon(symbol, muted));
    }
  }
}

bool BrowserWindow::isDark() const { return palette().color(QPalette::Window).lightness() < 128; }

void BrowserWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) tintIcons();
  QWidget::changeEvent(event);
}

void BrowserWindow::render() {
  const auto& s = controller_->state();
  const auto& browser = s.browser;
  bool searching = !browser.directory();

  search_->setBoundText(QString::fromStdString(browser.query));
  search_->setWantsFocus(s.focus == Focus::search);
  scopeRow_->setVisible(searching);
  crumbs_->setCrumbs(controller_->breadcrumbs());

  // The result area re-reads the window by itself.
  renderInspector();

  if (QWidget* top = window(); top && top != this) {
    // The tab host titles its tab; a bare window takes the title itself.
  } else {
    setWindowTitle("Parrowind · 帕翎");
  }
  renderAlerts();
  renderSheets();
  commandSheets_->render();
}

void BrowserWindow::renderInspector(bool paused) {
  const auto& s = controller_->state();
  const auto& browser = s.browser;
  InspectorPart part = controller_->inspectorPart();
  inspectorDivider_->setVisible(part != InspectorPart::none);
  inspector_->setVisible(part != InspectorPart::none);

  std::optional<Inspected> wanted;
  const browser::BrowserFile* row = nullptr;
  if (part == InspectorPart::inspector) {
    row = &browser.results()[*s.selectedIndex()];
    wanted = Inspected{row->id, row->modified, browser.offline().contains(row->device),
                       browser.starred().contains(row->id)};
  }
  // The query's first plain term, and its content term for an excerpt.
  std::string keyword = browser::FileDetails::keyword(browser.query);
  std::string contentTerm = browser::FileDetails::contentKeyword(browser.query);
  // While the user types a query in the search field, a new row's panel, or
  // the shown panel's new keyword (which builds its facts anew), waits until
  // the typing pauses (the pause begins again with every change), off the
  // way of the next page. A folder's rows, with no query, show theirs at once.
  // A panel whose keyword is the query's has nothing to wait for.
  const bool typing = s.focus == Focus::search && !browser.query.empty() && !paused;
  // Whether the panel shown was made for another query than the one typed.
  const auto typed_on = [&] {
    return typing &&
           (keyword != inspectorPanel_->keyword() || contentTerm != inspectorPanel_->contentTerm());
  };
  // A panel still being made for a row no longer wanted, or for a query the
  // user has typed on from (whose rows are on their way), is dropped: the
  // panel shown before it stays.
  if (inspectorPanel_ && !inspectorPanel_->isBuilt() && (wanted != inspected_ || typed_on()))
    dropUnbuiltPanel();
  if (wanted == inspected_) {
    if (inspectorPanel_ && typed_on()) {
      inspectorPause_->start();
      return;
    }
    inspectorPause_->stop();
    if (inspectorPanel_) inspectorPanel_->setKeyword(std::move(keyword), std::move(contentTerm));
    return;
  }
  if (wanted && typing) {
    inspectorPause_->start();
    return;
  }
  inspectorPause_->stop();
  // The old panel may be the sender of the command that led here (its star
  // button), so it goes once that call has returned. After the typing pause
  // the new panel is made in turns, off the way of a key pressed meanwhile,
  // and the old one stays until it is whole.
  const bool inTurns = paused && row;
  if (inspectorPanel_ && inTurns) {
    leavingPanel_ = inspectorPanel_;
    leavingInspected_ = inspected_;
  } else {
    removePanel(leavingPanel_);
    removePanel(inspectorPanel_);
  }
  inspectorPanel_ = nullptr;
  inspected_ = wanted;
  if (!row) return;

  inspector::InspectorPanel::Inputs in;
  in.file = *row;
  in.offline = wanted->offline;
  in.keyword = std::move(keyword);
  in.contentTerm = std::move(contentTerm);
  in.starred = wanted->starred;
  in.toggleStar = [this, file = *row] { controller_->toggleStar(file); };
  in.preview = [this, file = *row] {
    controller_->select(file, controller_->state().activeColumn, true);
  };
  in.copy = [this, file = *row] { controller_->copyInspectedPath(file); };
  in.inTurns = inTurns;
  inspectorPanel_ = new inspector::InspectorPanel(std::move(in), inspector_);
  if (!inTurns) {
    inspector_->layout()->addWidget(inspectorPanel_);
    return;
  }
  inspectorPanel_->hide();
  connect(inspectorPanel_, &inspector::InspectorPanel::built, this,
          [this, panel = inspectorPanel_] {
            if (panel != inspectorPanel_) return;
            removePanel(leavingPanel_);
            inspector_->layout()->addWidget(panel);
            panel->show();
          });
}

inspector::InspectorPanel* BrowserWindow::inspectorPanel() const {
  return !inspectorPanel_ || inspectorPanel_->isBuilt() ? inspectorPanel_ : leavingPanel_;
}

void BrowserWindow::removePanel(inspector::InspectorPanel*& panel) {
  if (!panel) return;
  panel->hide();
  panel->deleteLater();
  panel = nullptr;
}

void BrowserWindow::dropUnbuiltPanel() {
  delete inspectorPanel_;
  inspectorPanel_ = leavingPanel_;
  inspected_ = leavingPanel_ ? leavingInspected_ : std::nullopt;
  leavingPanel_ = nullptr;
}

QDialog* BrowserWindow::sheet(BrowserController::Sheet kind) const {
  auto it = sheets_.find(kind);
  return it == sheets_.end() ? nullptr : it->second.data();
}

void BrowserWindow::renderSheets() {
  using Sheet = BrowserController::Sheet;
  const auto& s = controller_->state();
  struct Entry {
    Sheet kind;
    bool wanted;
    const char* title;
  };
  // The Trash browser is one of the command sheets.
  const Entry entries[] = {{Sheet::goToFolder, s.enteringPath, "前往文件夹"},
                           {Sheet::storage, s.managingStorage, "存储管理"}};
  for (const Entry& e : entries) {
    QPointer<QDialog>& dialog = sheets_[e.kind];
    if (e.wanted && !dialog && e.kind == Sheet::goToFolder) {
      dialog = new GoToFolderSheet(*controller_, this);
      dialog->setAttribute(Qt::WA_DeleteOnClose);
      connect(dialog, &QDialog::finished, this,
              [this] { controller_->sheetClosed(Sheet::goToFolder); });
      dialog->open();
    } else if (e.wanted && !dialog) {
      dialog = openStorageSheet(*frame_, this);
      Sheet kind = e.kind;
      if (!dialog) {
        // Without a storage registry there is nothing to show.
        QMetaObject::invokeMethod(
            this, [this, kind] { controller_->sheetClosed(kind); }, Qt::QueuedConnection);
        continue;
      }
      connect(dialog, &QDialog::finished, this, [this, kind] { controller_->sheetClosed(kind); });
    } else if (!e.wanted && dialog) {
      QDialog* open = dialog;
      dialog = nullptr;
      open->blockSignals(true);
      open->close();
    }
  }
}

void BrowserWindow::renderAlerts() {
  const auto& alert = controller_->services().registry.alert();
  if (alert && !alert_) {
    alert_ = new QMessageBox(QMessageBox::Warning, "无法完成操作", "无法完成操作",
                             QMessageBox::NoButton, this);
    alert_->setInformativeText(QString::fromStdString(*alert));
    alert_->addButton("好", QMessageBox::AcceptRole);
    alert_->setWindowModality(Qt::WindowModal);
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert_, &QMessageBox::finished, this, [this] { controller_->dismissAlert(); });
    alert_->open();
  } else if (!alert && alert_) {
    QMessageBox* box = alert_;
    alert_ = nullptr;
    box->blockSignals(true);
    box->close();
  }

  const auto& unopenable = controller_->state().unopenable;
  if (unopenable && !unopenable_) {
    QString name = QFileInfo(QString::fromStdString(*unopenable)).fileName();
    unopenable_ = new QMessageBox(QMessageBox::Warning, "无法打开“" + name + "”。",
                                  "无法打开“" + name + "”。", QMessageBox::NoButton, this);
    unopenable_->setInformativeText("没有可打开此类文件的应用程序。");
    auto* choose = unopenable_->addButton("打开方式…", QMessageBox::ActionRole);
    // 好 answers Return and Escape alike.
    QPushButton* ok = unopenable_->addButton("好", QMessageBox::AcceptRole);
    unopenable_->setDefaultButton(ok);
    unopenable_->setEscapeButton(ok);
    unopenable_->setWindowModality(Qt::WindowModal);
    unopenable_->setAttribute(Qt::WA_DeleteOnClose);
    connect(unopenable_, &QMessageBox::finished, this, [this, choose] {
      bool openWith = unopenable_ && unopenable_->clickedButton() == choose;
      unopenable_ = nullptr;
      controller_->answerUnopenable(openWith);
    });
    unopenable_->open();
  } else if (!unopenable && unopenable_) {
    QMessageBox* box = unopenable_;
    unopenable_ = nullptr;
    box->blockSignals(true);
    box->close();
  }

  const auto& prompt = controller_->state().trashPrompt;
  if (prompt && !trash_) {
    trash_ = new QMessageBox(QMessageBox::Warning, QString::fromStdString(prompt->title()),
                             QString::fromStdString(prompt->title()), QMessageBox::NoButton, this);
    trash_->setInformativeText(QString::fromStdString(prompt->message()));
    auto* confirm = trash_->addButton("移到废纸篓", QMessageBox::DestructiveRole);
    trash_->addButton("取消", QMessageBox::RejectRole);
    trash_->setWindowModality(Qt::WindowModal);
    trash_->setAttribute(Qt::WA_DeleteOnClose);
    connect(trash_, &QMessageBox::finished, this, [this, confirm] {
      bool yes = trash_ && trash_->clickedButton() == confirm;
      trash_ = nullptr;
      controller_->answerTrash(yes);
    });
    trash_->open();
  }
}

window::KeyPress BrowserWindow::keyPress(const QKeyEvent& key, QWidget& target) const {
  window::KeyPress press{key.key(), key.modifiers() & ~Qt::KeypadModifier, key.isAutoRepeat(),
                         key.modifiers().testFlag(Qt::KeypadModifier)};
  // The tab host holds every tab; the shown tab stands for it.
  QWidget* top = target.window();
  press.window = top == window() ? static_cast<const QObject*>(this) : top;
  QWidget* owner = top->parentWidget() ? top->parentWidget()->window() : nullptr;
  // Of the window's other top-level widgets only the Quick Look sheet hands
  // its keys to the window. The other sheets let keys through while their
  // flags are up; file dialogs, "打开方式…", menus and popovers keep theirs.
  if (top != window() && owner == window() && qobject_cast<inspector::QuickLook*>(top)) {
    press.sheetParent = this;
  }
  press.textInput = qobject_cast<QLineEdit*>(&target) || qobject_cast<QTextEdit*>(&target) ||
                    qobject_cast<QPlainTextEdit*>(&target) ||
                    qobject_cast<QAbstractSpinBox*>(&target);
  press.composing = &target == search_ && search_->composing();
  QWidget* modal = QApplication::activeModalWidget();
  bool ownSheet = modal && modal->parentWidget() && modal->parentWidget()->window() == window() &&
                  modal->windowModality() == Qt::WindowModal;
  press.modal = (modal && !ownSheet) || top->windowType() == Qt::Tool;
  return press;
}

bool BrowserWindow::eventFilter(QObject* watched, QEvent* event) {
  // Every window watches every key of the application and takes only those
  // of its own window, while it is the shown tab and no dialog is open.
  if (event->type() == QEvent::KeyPress) {
    // A key the handler lets through and the widget ignores comes again at
    // each parent; a key that passed once passes again, untouched.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !isVisible()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    return controller_->handleKey(keyPress(*key, *widget));
  }
  if (watched == resultArea_) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* drag = static_cast<QDropEvent*>(event);
      if (drag->mimeData()->hasUrls() && controller_->state().browser.directory()) {
        drag->acceptProposedAction();
        return true;
      }
      return false;
    }
    if (event->type() == QEvent::Drop) {
      auto* drop = static_cast<QDropEvent*>(event);
      QList<QUrl> urls = drop->mimeData()->urls();
      if (controller_->drop(std::vector<QUrl>(urls.begin(), urls.end()))) {
        drop->acceptProposedAction();
      } else {
        drop->ignore();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace pw::app
