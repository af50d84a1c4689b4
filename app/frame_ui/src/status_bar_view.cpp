/*
 * Shows one line of status: result count, warnings, paging links, selection and the running file
 * transfer. render() gathers the transfer facts, has the actions turn them into a StatusLine, and
 * compares that with the last one. It then does nothing, updates the count and paging widgets in
 * place, or rebuilds the whole row. Signals from the controller, the index, the sources and the
 * file operations trigger it, and during a transfer a timer does as well. items_ lists the current
 * widgets from left to right, so whatever is added to the row must be added there too, or the next
 * rebuild leaves it behind.
 */
#include "frame_ui/status_bar_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

#include "fileops/file_operations.h"
#include "frame_ui/frame_icons.h"
#include "preview/palette.h"

namespace pw::frame_ui {

namespace {

constexpr int kHeight = 37;
constexpr QColor kOrange{0xff, 0x95, 0x00};

// A link in orange: something that waits for the user.
void warn(QToolButton* link) {
  QPalette p = link->palette();
  p.setColor(QPalette::ButtonText, kOrange);
  link->setPalette(p);
}

}  // namespace

StatusBarView::StatusBarView(window::FrameActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions), row_(new QHBoxLayout(this)) {
  setObjectName("statusBar");
  setFixedHeight(kHeight);
  row_->setContentsMargins(20, 0, 20, 0);
  row_->setSpacing(8);
  QFont f = font();
  f.setPixelSize(12);
  setFont(f);
  // While a transfer runs, its facts are also read twice a second, so the detail text moves on
  // between signals.
  detailTimer_.setInterval(500);
  connect(&detailTimer_, &QTimer::timeout, this, &StatusBarView::render);
  connect(&actions_.controller(), &window::BrowserController::changed, this,
          &StatusBarView::render);
  connect(&actions_, &window::FrameActions::indexChanged, this, &StatusBarView::render);
  // Whether the search's catalogues are all open decides the count.
  connect(&actions_.controller().services().registry, &window::SourceRegistry::workChanged, this,
          &StatusBarView::render);
  render();
}

void StatusBarView::setOperations(fileops::FileOperations* operations) {
  // Cuts the old object's connections to this view, so it no longer triggers renders. Null is
  // accepted and leaves the bar without transfers.
  if (operations_) operations_->disconnect(this);
  operations_ = operations;
  if (operations) {
    for (auto signal :
         {&fileops::FileOperations::runningChanged, &fileops::FileOperations::progressChanged,
          &fileops::FileOperations::pausedChanged, &fileops::FileOperations::stoppingChanged,
          &fileops::FileOperations::queuedChanged}) {
      connect(operations, signal, this, &StatusBarView::render);
    }
  }
  render();
}

std::optional<window::TransferFacts> StatusBarView::transfer() const {
  // No operations object and an idle one look the same to the caller, and either one stops the
  // timer in render().
  if (!operations_ || !operations_->running()) return std::nullopt;
  return window::TransferFacts{operations_->progress().toStdString(), operations_->queued(),
                               operations_->detail().toStdString(), operations_->paused(),
                               operations_->stopping()};
}

QLabel* StatusBarView::text(const QString& value, const QColor* colour) {
  auto* label = new QLabel(value, this);
  QPalette p = label->palette();
  // A null colour means the muted default. The colour is fixed in the label here, which is why
  // render() rebuilds everything when the palette changes.
  p.setColor(QPalette::WindowText, colour ? *colour : preview::muted(palette()));
  label->setPalette(p);
  items_.push_back(label);
  row_->addWidget(label);
  return label;
}

QProgressBar* StatusBarView::movingBar(int width) {
  auto* bar = new QProgressBar(this);
  bar->setRange(0, 0);
  bar->setFixedSize(width, 8);
  bar->setTextVisible(false);
  items_.push_back(bar);
  row_->addWidget(bar);
  return bar;
}

QToolButton* StatusBarView::link(const QString& value, std::function<void()> action, bool enabled) {
  auto* button = linkButton(value, this);
  button->setEnabled(enabled);
  // The action is owned by the connection and goes away with the button.
  connect(button, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
  items_.push_back(button);
  row_->addWidget(button);
  return button;
}

void StatusBarView::render() {
  auto facts = transfer();
  window::StatusLine line = actions_.status(facts);
  // The timer is touched only when a transfer begins or ends. Calling start() on every render
  // would restart the interval, and frequent signals could then keep it from ever firing.
  if (facts.has_value() != detailTimer_.isActive()) {
    if (facts) {
      detailTimer_.start();
    } else {
      detailTimer_.stop();
    }
  }
  if (shown_ && shownPalette_ == palette().cacheKey()) {
    if (*shown_ == line) return;
    // The same items with other texts or paging states: they take them.
    window::StatusLine items = line;
    // Copies the old values of the fields that can be changed in place over the new line. If the
    // result equals shown_, nothing else has changed: a count going from 120 to 240 takes this
    // path, while a new warning does not.
    items.count = shown_->count;
    // The text of the next link is replaced only if both lines have one. A link that appears or
    // vanishes stays a difference and leads to a rebuild.
    if (items.next && shown_->next) items.next = shown_->next;
    items.pagingEnabled = shown_->pagingEnabled;
    if (*shown_ == items) {
      count_->setText(QString::fromStdString(line.count));
      // next_ exists only if the shown line had a next text, and the comparison has just proved
      // that the new line has one as well.
      if (next_) next_->setText(QString::fromStdString(*line.next));
      for (QToolButton* button : {previous_, next_}) {
        if (button) button->setEnabled(line.pagingEnabled);
      }
      shown_ = std::move(line);
      return;
    }
  }
  shownPalette_ = palette().cacheKey();
  for (QWidget* item : items_) {
    row_->removeWidget(item);
    item->hide();
    // Deletion waits for the event loop because a link's own click can lead to this render. Hiding
    // takes the widget off the screen until then.
    item->deleteLater();
  }
  // removeWidget() has already taken out the widgets' layout items. What the loop below still
  // finds is the stretch, which would otherwise pile up with each rebuild.
  items_.clear();
  while (row_->count() > 0) delete row_->takeAt(0);

  const QColor tealColour = preview::teal(palette());
  auto& controller = actions_.controller();
  auto* drive = new QLabel(this);
  drive->setProperty("symbol", "externaldrive.connected.to.line.below");
  drive->setPixmap(
      frameIcon("externaldrive.connected.to.line.below", preview::muted(palette())).pixmap(15, 15));
  items_.push_back(drive);
  row_->addWidget(drive);

  auto q = [](const std::string& s) { return QString::fromStdString(s); };
  countingBar_ = line.counting ? movingBar(36) : nullptr;
  count_ = text(q(line.count));
  if (line.indexing) link(q(*line.indexing), [this] { actions_.setSettingsShown(true); });
  if (line.warnings) link("部分来源不可用", [this] { actions_.showSearchWarnings(); });
  if (line.paused) warn(link(q(*line.paused), [this] { actions_.setSettingsShown(true); }));
  if (line.unsaved) {
    // The reason is long: a click shows it in the window's alert.
    auto* unsaved = link("设置无法保存", [&controller, why = *line.unsaved] {
      controller.services().registry.setAlert(why);
    });
    unsaved->setToolTip(q(*line.unsaved));
    warn(unsaved);
  }
  if (line.fullText) text(q(*line.fullText), &tealColour);
  if (line.textNote) text(q(*line.textNote));
  if (line.skipped) link("部分跳过", [this] { actions_.setSettingsShown(true); });
  if (line.columnNote) text(q(*line.columnNote));
  if (line.loadMoreColumn) {
    link("加载更多", [&controller] { controller.loadMore(std::nullopt, 0, false, false); });
  }
  // The old buttons are on their way out, so the pointers are reset before the new line decides
  // which links exist. The in-place update above relies on null for a missing one.
  previous_ = next_ = nullptr;
  if (line.previous) {
    previous_ = link(
        "载入前面的结果", [&controller] { controller.loadMore(std::nullopt, 0, false, true); },
        line.pagingEnabled);
  }
  if (line.next) {
    next_ = link(
        q(*line.next), [&controller] { controller.loadMore(std::nullopt, 0, false, false); },
        line.pagingEnabled);
  }
  if (line.offline) text(q(*line.offline));
  row_->addStretch(1);
  if (line.selection) text(q(*line.selection), &tealColour);

  // The right end has room for one subject: a transfer comes before the copied notice, and the
  // hint shows when there is neither.
  if (line.transfer) {
    const auto& t = *line.transfer;
    auto* open = symbolButton("arrow.up.arrow.down.circle", "文件传输", this);
    connect(open, &QToolButton::clicked, this, &StatusBarView::transfersRequested);
    items_.push_back(open);
    row_->addWidget(open);
    movingBar(40);
    QLabel* progress = text(q(t.progress));
    progress->setMaximumWidth(260);
    // The label has to exist first, since its font decides where the text is cut. The limit equals
    // its maximum width of 260.
    progress->setText(progress->fontMetrics().elidedText(q(t.progress), Qt::ElideMiddle, 260));
    if (t.queued >= 1) text("排队 " + QString::number(t.queued));
    text(q(t.detail));
    // The lambdas hold a guarded pointer, which turns null if the operations object is destroyed
    // while the buttons are still there. A click then does nothing.
    QPointer<fileops::FileOperations> ops = operations_;
    auto* pause = new QToolButton(this);
    pause->setText(t.paused ? "继续" : "暂停");
    // Once a stop has been requested, both pause and cancel are disabled until the batch ends.
    pause->setEnabled(!t.stopping);
    connect(pause, &QToolButton::clicked, this, [ops] {
      if (ops) ops->pause();
    });
    items_.push_back(pause);
    row_->addWidget(pause);
    link(
        t.stopping ? "正在停止" : "取消当前批次",
        [ops] {
          if (ops) ops->stopAfterCurrentItem();
        },
        !t.stopping);
  } else if (line.copied) {
    auto* notice = new QLabel(this);
    notice->setProperty("symbol", "checkmark.circle.fill");
    notice->setPixmap(frameIcon("checkmark.circle.fill", tealColour).pixmap(14, 14));
    items_.push_back(notice);
    row_->addWidget(notice);
    text(q(*line.copied), &tealColour);
  } else {
    text(q(line.hint));
  }
  // Moved only now, as everything above still reads from line. A return added before this point
  // would leave shown_ describing widgets that are gone.
  shown_ = std::move(line);
}

QStringList StatusBarView::texts() const {
  QStringList out;
  for (QWidget* item : items_) {
    // Labels that carry only a picture have no text and are left out, as are the icon button and
    // the progress bars.
    if (auto* label = qobject_cast<QLabel*>(item); label && !label->text().isEmpty()) {
      out << label->text();
    } else if (auto* button = qobject_cast<QToolButton*>(item);
               button && !button->text().isEmpty()) {
      out << button->text();
    }
  }
  return out;
}

QToolButton* StatusBarView::button(const QString& value) const {
  for (QWidget* item : items_) {
    // Compares the whole visible text and returns the first match from the left, or null when
    // there is none.
    if (auto* b = qobject_cast<QToolButton*>(item); b && b->text() == value) return b;
  }
  return nullptr;
}

}  // namespace pw::frame_ui
