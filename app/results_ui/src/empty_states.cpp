/*
 * Fills the results area with a message page while there are no rows: a folder being read, empty
 * or failed, a search under way, or one that found nothing. render() takes the controller's state,
 * settles on one message and sums up what its page shows in a signature string. build() replaces
 * the page only when that string differs from the last one, so frequent renders cost little.
 * Buttons call the controller, which may lead to another render while the old page's button is
 * still handling its click.
 */
#include "results_ui/empty_states.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>

#include "preview/palette.h"
#include "results_ui/tile_look.h"
#include "results_ui/tile_view.h"
#include "table/symbol_icon.h"
#include "window/browser_controller.h"

namespace pw::results_ui {

using window::EmptyMessage;
using window::FolderPlaceholder;

namespace {

// One item of the page. For a symbol `text` is the icon's name; for progress it is unused.
struct Line {
  enum Kind { symbol, title, headline, muted, button, prominent, progress } kind;
  QString text;
  int size = 0;                       // symbols: pixels; texts: 0 for the default
  std::function<void()> action = {};  // buttons
  QColor tint = {};
};

}  // namespace

EmptyState::EmptyState(window::BrowserController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  // build() adds its pages through layout(), so this one must exist before the first render().
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  setAutoFillBackground(false);
}

window::EmptyFacts EmptyState::facts() const {
  return window::emptyFacts(controller_.state(), controller_.services().registry);
}

bool EmptyState::unreadable() const {
  return window::unreadableLocations(controller_.state(), controller_.services().registry);
}

void EmptyState::render() {
  const auto& s = controller_.state();
  // With rows there is no message: the registry is not asked (each key
  // press renders).
  const bool empty = s.browser.results().empty();
  const window::EmptyFacts known = empty ? facts() : window::EmptyFacts{};
  message_ = empty ? window::emptyMessage(s, known) : EmptyMessage::none;
  // The signature must hold each value from the state that build() turns into text; one left out
  // would leave an old page standing. An empty result titled T with subtitle S and checkAccess set
  // gives the message's number followed by "/T/S/1".
  std::string signature = std::to_string(static_cast<int>(message_));
  if (message_ == EmptyMessage::folderPlaceholder) {
    signature += "/" + std::to_string(static_cast<int>(window::folderPlaceholder(s))) + "/" +
                 s.directoryError.value_or("");
  }
  // Stays unset for the other messages; build() dereferences it in the emptyResults case only.
  std::optional<window::EmptyResultsText> results;
  if (message_ == EmptyMessage::emptyResults) {
    results = window::emptyResultsText(s, unreadable(), known.indexingText);
    signature +=
        "/" + results->title + "/" + results->subtitle + (results->checkAccess ? "/1" : "/0");
  }
  setVisible(message_ != EmptyMessage::none);
  // `none` has a signature too: leaving a message builds a page without lines, and the same
  // message coming back is built again.
  if (signature != signature_) build(signature, results);
}

void EmptyState::build(const std::string& signature,
                       const std::optional<window::EmptyResultsText>& results) {
  signature_ = signature;
  if (page_) {
    // Hidden at once because it lives on until the event loop deletes it, and would until then
    // share the layout with the new page.
    page_->hide();
    page_->deleteLater();  // a button of it may be the sender of this change
  }
  page_ = new QWidget(this);
  layout()->addWidget(page_);
  // The button lambdas outlive this call. They capture what c refers to, the controller, not a
  // local of build().
  auto& c = controller_;
  const auto& s = c.state();
  QColor muted = preview::muted(palette());
  std::vector<Line> lines;
  int spacing = 12;
  // Added below all of `lines`, whatever the order of the pushes.
  std::vector<Line> row;  // side-by-side buttons
  switch (message_) {
    case EmptyMessage::none:
      break;
    case EmptyMessage::folderPlaceholder:
      switch (window::folderPlaceholder(s)) {
        case FolderPlaceholder::reading:
          lines.push_back({Line::progress, ""});
          lines.push_back({Line::muted, "正在读取文件夹…"});
          break;
        case FolderPlaceholder::readingQuiet:
          break;
        case FolderPlaceholder::error:
          lines.push_back({Line::symbol, "folder.badge.questionmark", 34, {}, muted});
          lines.push_back({Line::headline, "无法打开文件夹"});
          // Requires directoryError to be set whenever folderPlaceholder() answers error. The
          // signature includes this text, so a new error message rebuilds the page.
          lines.push_back({Line::muted, QString::fromStdString(*s.directoryError)});
          row.push_back({Line::button, "重试", 0, [&c] { c.refreshFolder(); }});
          row.push_back(
              {Line::button, "返回个人主目录", 0, [&c] { c.go(browser::Browser::home()); }});
          break;
        case FolderPlaceholder::filtered:
          lines.push_back({Line::headline, "当前文件夹没有符合条件的项目"});
          lines.push_back({Line::button, "清除筛选", 0, [&c] { c.clearFolderFilter(); }});
          lines.push_back({Line::button, "搜索所有设备", 0, [&c] { c.searchAllDevices(); }});
          break;
        case FolderPlaceholder::empty:
          lines.push_back({Line::symbol, "folder", 42, {}, muted});
          lines.push_back({Line::title, "文件夹为空"});
          break;
      }
      break;
    case EmptyMessage::searching:
      lines.push_back({Line::muted, "正在搜索…"});
      break;
    case EmptyMessage::organising:
      lines.push_back({Line::progress, ""});
      lines.push_back({Line::muted, "正在整理文件，结果会陆续显示…"});
      break;
    case EmptyMessage::unavailableScope:
      spacing = 14;
      lines.push_back(
          {Line::symbol, "folder.badge.magnifyingglass", 42, {}, preview::teal(palette())});
      lines.push_back({Line::title, "此范围暂时无法搜索"});
      lines.push_back({Line::muted, "请检查访问权限、设备连接和排除的文件夹。"});
      lines.push_back({Line::prominent, "搜索与索引", 0, [&c] { c.openSearchSettings(); }});
      break;
    case EmptyMessage::undecodableFolder:
      lines.push_back({Line::symbol, "folder.badge.questionmark", 42, {}, muted});
      lines.push_back({Line::title, "此文件夹无法搜索"});
      lines.push_back({Line::muted, "文件夹的名称不是 UTF-8 编码，其中的项目没有编入索引。"});
      lines.push_back({Line::button, "搜索所有设备", 0, [&c] { c.searchAllDevices(); }});
      break;
    case EmptyMessage::emptyResults: {
      const window::EmptyResultsText& text = *results;
      lines.push_back({Line::symbol, "magnifyingglass", 34, {}, muted});
      lines.push_back({Line::headline, QString::fromStdString(text.title)});
      lines.push_back({Line::muted, QString::fromStdString(text.subtitle)});
      if (text.checkAccess) {
        lines.push_back(
            {Line::button, "部分位置无法读取，检查权限", 0, [&c] { c.openSearchSettings(); }});
      }
      lines.push_back({Line::button, "显示全部文件", 0, [&c] { c.showAllFiles(); }});
      break;
    }
  }
  auto* column = new QVBoxLayout(page_);
  column->setSpacing(spacing);
  column->setContentsMargins(20, 20, 20, 20);
  // This stretch and the one at the end share the spare height, which keeps the content in the
  // vertical middle.
  column->addStretch();
  auto add = [&](const Line& line, QBoxLayout* into) {
    QWidget* widget = nullptr;
    switch (line.kind) {
      case Line::symbol: {
        auto* label = new QLabel(page_);
        label->setPixmap(tintedSymbol(line.text, line.tint).pixmap(line.size, line.size));
        // The label holds a pixmap and no text, so the icon's name is kept as a property. texts()
        // passes over such labels.
        label->setProperty("symbol", line.text);
        widget = label;
        break;
      }
      case Line::title:
      case Line::headline:
      case Line::muted: {
        auto* label = new QLabel(line.text, page_);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        QFont font = label->font();
        if (line.kind == Line::title) {
          font.setPixelSize(18);
          font.setWeight(QFont::DemiBold);
        } else if (line.kind == Line::headline) {
          font.setPixelSize(13);
          font.setBold(true);
        } else {
          QPalette p = label->palette();
          p.setColor(QPalette::WindowText, preview::muted(p));
          label->setPalette(p);
        }
        label->setFont(font);
        // A text takes the column's whole width, its lines centred in it: a
        // wrapped text then gets the height of the lines it breaks into.
        QSizePolicy whole = label->sizePolicy();  // keeps its height-for-width
        whole.setVerticalPolicy(QSizePolicy::Minimum);
        label->setSizePolicy(whole);
        // Added without an alignment, unlike the widgets after the switch: an aligned widget would
        // be held to its size hint instead of filling the width.
        into->addWidget(label);
        return;
      }
      case Line::button:
      case Line::prominent: {
        auto* button = new QPushButton(line.text, page_);
        if (line.kind == Line::prominent) button->setDefault(true);
        // With the page as context, the connection ends when the page is deleted.
        QObject::connect(button, &QPushButton::clicked, page_, line.action);
        widget = button;
        break;
      }
      case Line::progress: {
        auto* bar = new QProgressBar(page_);
        // An empty range makes Qt show a busy indicator rather than a percentage.
        bar->setRange(0, 0);
        bar->setFixedWidth(120);
        bar->setTextVisible(false);
        widget = bar;
        break;
      }
    }
    into->addWidget(widget, 0, Qt::AlignHCenter);
  };
  for (const Line& line : lines) add(line, column);
  if (!row.empty()) {
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    for (const Line& line : row) add(line, buttons);
    buttons->addStretch();
    column->addLayout(buttons);
  }
  column->addStretch();
  // A child created once its parent is visible starts out hidden.
  page_->show();
}

QStringList EmptyState::texts() const {
  QStringList out;
  if (!page_) return out;
  for (auto* label : page_->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) out << label->text();
  }
  return out;
}

QLabel* EmptyState::line(const QString& text) const {
  if (!page_) return nullptr;
  for (auto* label : page_->findChildren<QLabel*>()) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

QStringList EmptyState::buttons() const {
  QStringList out;
  if (!page_) return out;
  for (auto* button : page_->findChildren<QPushButton*>()) out << button->text();
  return out;
}

bool EmptyState::press(const QString& title) {
  if (!page_) return false;
  for (auto* button : page_->findChildren<QPushButton*>()) {
    if (button->text() == title) {
      // The click runs the action before it returns and may replace page_, so nothing of the page
      // is touched afterwards.
      button->click();
      return true;
    }
  }
  return false;
}

void EmptyState::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Icon pixmaps and muted texts have their colours fixed when the page is built. Clearing the
  // signature makes render() build the same message again in the new colours; before the first
  // render there is nothing to redo.
  if (event->type() == QEvent::PaletteChange && !signature_.empty()) {
    signature_.clear();
    render();
  }
}

void EmptyState::contextMenuEvent(QContextMenuEvent* event) {
  // Only the folder messages have a context menu; nullptr is passed because there is no row under
  // the pointer.
  if (message_ != EmptyMessage::folderPlaceholder) return;
  popUpRowMenu(controller_, nullptr, event->globalPos(), this);
}

}  // namespace pw::results_ui
