/*
 * Two widgets for moving to a folder by path: a window-modal sheet with a text field, and a
 * one-line strip of crumb buttons. Both turn input into calls on the controller, which they hold
 * by reference, so it must outlive them. The sheet redraws itself from the controller's state on
 * each change signal. The strip is handed its crumbs through setCrumbs() and makes its buttons
 * anew when the crumbs or the palette change.
 */
#include "app/folder_navigation_views.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/look.h"
#include "preview/palette.h"

namespace pw::app {

using window::BrowserController;

GoToFolderSheet::GoToFolderSheet(BrowserController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setWindowTitle("前往文件夹");
  setWindowModality(Qt::WindowModal);
  setFixedWidth(480);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  auto* title = new QLabel("前往文件夹", this);
  QFont headline = title->font();
  headline.setPixelSize(15);
  headline.setWeight(QFont::DemiBold);
  title->setFont(headline);
  column->addWidget(title);

  field_ = new QLineEdit(this);
  field_->setPlaceholderText("输入完整路径或相对路径");
  field_->setText(QString::fromStdString(controller_.state().pathInput));
  field_->selectAll();
  column->addWidget(field_);
  // textEdited comes from the user's edits and not from setText(), so what render() writes into
  // the field is not sent back to the controller.
  connect(field_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_.setPathInput(text.toStdString()); });

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  cancel_ = new QPushButton("取消", this);
  // Push buttons in a dialog are auto-default unless told otherwise: with the focus on this one,
  // Return would press it instead of the default button.
  cancel_->setAutoDefault(false);
  go_ = new QPushButton("前往", this);
  go_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addWidget(go_);
  column->addLayout(buttons);
  // Escape reaches reject(), which closes the sheet like "取消".
  connect(cancel_, &QPushButton::clicked, this, [this] { controller_.cancelPathDialog(); });
  connect(go_, &QPushButton::clicked, this, [this] { controller_.goToPath(); });
  connect(&controller_, &BrowserController::changed, this, &GoToFolderSheet::render);
  // No change signal has come yet, so this first call sets whether the go button is enabled.
  render();
}

void GoToFolderSheet::render() {
  const std::string& text = controller_.state().pathInput;
  // Written only when the two differ: setText() moves the cursor to the end and drops the
  // selection, which would disturb typing in the middle of a path and undo the selectAll() of the
  // constructor.
  if (field_->text().toStdString() != text) field_->setText(QString::fromStdString(text));
  go_->setEnabled(!text.empty());
}

BreadcrumbRow::BreadcrumbRow(BrowserController& controller, QWidget* parent)
    : QScrollArea(parent), controller_(controller) {
  setFrameShape(QFrame::NoFrame);
  // A hidden scroll bar still has its range and value, so a row that is too long is scrolled from
  // code.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The strip is stretched to the width of the view when its crumbs need less; the stretch at the
  // end of the row then takes the spare room and keeps them at the left.
  setWidgetResizable(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(30);
  viewport()->setAutoFillBackground(false);
  strip_ = new QWidget(this);
  strip_->setAutoFillBackground(false);
  row_ = new QHBoxLayout(strip_);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(6);
  row_->addStretch();
  setWidget(strip_);
  // Whenever the row is laid out anew its end is what shows.
  connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this,
          [this](int, int max) { horizontalScrollBar()->setValue(max); });
}

void BreadcrumbRow::setCrumbs(const std::vector<window::Crumb>& crumbs) {
  // The same crumbs leave the buttons and the scroll position as they are.
  if (crumbs == crumbs_) return;
  crumbs_ = crumbs;
  rebuild();
}

std::vector<QWidget*> BreadcrumbRow::components() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < row_->count(); ++i) {
    QWidget* w = row_->itemAt(i)->widget();
    // Only the buttons made in rebuild() have the "crumb" property: chevrons are passed over, and
    // the closing stretch has no widget at all.
    if (w && w->property("crumb").isValid()) out.push_back(w);
  }
  return out;
}

void BreadcrumbRow::changeEvent(QEvent* event) {
  // The colours are painted into the icons and copied into each button's palette, so they do not
  // follow a new palette by themselves.
  if (event->type() == QEvent::PaletteChange) rebuild();
  QScrollArea::changeEvent(event);
}

void BreadcrumbRow::rebuild() {
  // takeAt() hands the item over, and deleting a layout item leaves its widget alone, so both are
  // deleted; for the stretch the widget is null, which delete accepts.
  while (QLayoutItem* item = row_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const QPalette& colours = palette();
  QColor ink = preview::ink(colours);
  QColor muted = preview::muted(colours);
  for (const window::Crumb& crumb : crumbs_) {
    if (crumb.chevron) {
      auto* chevron = new QLabel(strip_);
      chevron->setProperty("symbol", "chevron.right");
      chevron->setPixmap(symbolIcon("chevron.right", muted).pixmap(10, 10));
      row_->addWidget(chevron);
    }
    auto* button = new QToolButton(strip_);
    button->setProperty("crumb", QString::fromStdString(crumb.path));
    button->setAutoRaise(true);
    button->setText(QString::fromStdString(crumb.label));
    button->setToolTip(QString::fromStdString(crumb.path));
    if (crumb.symbol) {
      button->setProperty("symbol", QString::fromStdString(*crumb.symbol));
      button->setIcon(
          symbolIcon(QString::fromStdString(*crumb.symbol), crumb.current ? ink : muted));
      button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    QFont font = button->font();
    font.setPixelSize(13);
    font.setWeight(crumb.current ? QFont::DemiBold : QFont::Normal);
    button->setFont(font);
    QPalette text = button->palette();
    text.setColor(QPalette::ButtonText, crumb.current ? ink : muted);
    button->setPalette(text);
    // The click comes after this loop, when crumbs_ may hold other crumbs: the lambda keeps a copy
    // of its own.
    std::string path = crumb.path;
    connect(button, &QToolButton::clicked, this, [this, path] { controller_.go(path); });
    row_->addWidget(button);
  }
  row_->addStretch();
  // A new row of the same width keeps its range: scroll once it is laid out.
  QMetaObject::invokeMethod(
      this, [this] { horizontalScrollBar()->setValue(horizontalScrollBar()->maximum()); },
      Qt::QueuedConnection);
}

}  // namespace pw::app
