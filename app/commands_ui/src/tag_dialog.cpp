/*
 * Applies one tag edit to a list of files: set or clear the colour label, or add or remove a named
 * tag. The colour and tag buttons end in commit, which builds the edits for the items, passes them
 * to the apply callback and closes the dialog. Meanwhile a coroutine started by the constructor
 * reads the tags the files already have and fills a menu of names to pick from.
 */
#include "commands_ui/tag_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "commands_ui/sheet_look.h"
#include "platform/fileops/label_colours.h"
#include "table/symbol_icon.h"
#include "window/tag_choices.h"

namespace pw::commands {

namespace {

constexpr int kSwatch = 19;

// A filled circle of the label's colour.
QIcon swatchIcon(const platform::LabelColour& label, qreal scale) {
  // At scale 2 the pixmap is 38 pixels wide, but once the ratio is set the painter still works in
  // 19 logical units. The circle is 18 wide, which leaves half a unit on each side for its
  // smoothed edge.
  QPixmap picture(QSize(kSwatch, kSwatch) * scale);
  picture.setDevicePixelRatio(scale);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(label.red, label.green, label.blue));
  painter.drawEllipse(QRectF(0.5, 0.5, kSwatch - 1, kSwatch - 1));
  return QIcon(picture);
}

}  // namespace

TagDialog::TagDialog(std::vector<window::FileItem> items, Apply apply, QWidget* parent)
    : QDialog(parent), items_(std::move(items)), apply_(std::move(apply)) {
  setWindowTitle("标签与颜色");
  setWindowModality(Qt::WindowModal);
  setFixedWidth(400);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(16);
  column->setContentsMargins(20, 20, 20, 20);

  title_ = new QLabel(window::tagTitle(items_.size()), this);
  title_->setFont(headlineFont(font()));
  column->addWidget(title_);

  auto* colours = new QHBoxLayout();
  colours->setSpacing(12);
  clear_ = new QToolButton(this);
  clear_->setIcon(table::symbolIcon("xmark.circle"));
  clear_->setIconSize(QSize(kSwatch, kSwatch));
  clear_->setAutoRaise(true);
  clear_->setToolTip("移除颜色");
  connect(clear_, &QToolButton::clicked, this, [this] { commit({fileops::TagEdit::Color{0}}); });
  colours->addWidget(clear_);
  // Index 0 is left out, as it is the label that clear_ applies to remove the colour. The swatch
  // at position n of swatches_ therefore carries label n + 1.
  for (size_t i = 1; i < platform::kLabelColours.size(); ++i) {
    const auto& label = platform::kLabelColours[i];
    auto* swatch = new QToolButton(this);
    swatch->setIcon(swatchIcon(label, devicePixelRatioF()));
    swatch->setIconSize(QSize(kSwatch, kSwatch));
    swatch->setAutoRaise(true);
    swatch->setToolTip(QString::fromUtf8(label.name));
    int index = static_cast<int>(i);
    connect(swatch, &QToolButton::clicked, this,
            [this, index] { commit({fileops::TagEdit::Color{index}}); });
    colours->addWidget(swatch);
    swatches_.push_back(swatch);
  }
  colours->addStretch(1);
  column->addLayout(colours);

  auto* name = new QHBoxLayout();
  field_ = new QLineEdit(this);
  field_->setPlaceholderText("标签名称");
  name->addWidget(field_, 1);
  existing_ = new QToolButton(this);
  existing_->setText("已有标签");
  existing_->setPopupMode(QToolButton::InstantPopup);
  existing_->setMenu(new QMenu(existing_));
  // Stays hidden until showExisting has at least one name to offer.
  existing_->setVisible(false);
  name->addWidget(existing_);
  column->addLayout(name);

  auto* buttons = new QHBoxLayout();
  cancel_ = new QPushButton("取消", this);
  cancel_->setAutoDefault(false);
  remove_ = new QPushButton("移除标签", this);
  remove_->setAutoDefault(false);
  add_ = new QPushButton("添加标签", this);
  // Return in the field adds the tag; removing it takes a press of its own button.
  add_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  buttons->addWidget(remove_);
  buttons->addWidget(add_);
  column->addLayout(buttons);

  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(remove_, &QPushButton::clicked, this,
          [this] { commit({fileops::TagEdit::Remove{trimmed()}}); });
  connect(add_, &QPushButton::clicked, this,
          [this] { commit({fileops::TagEdit::Add{trimmed()}}); });
  auto check = [this] {
    bool named = !trimmed().isEmpty();
    remove_->setEnabled(named);
    add_->setEnabled(named);
  };
  connect(field_, &QLineEdit::textChanged, this, check);
  check();

  loading_ = platform::spawn(load(QPointer<TagDialog>(this), items_));
}

// Takes its own copy of the items and a QPointer, because the read can outlast the dialog.
platform::Task<void> TagDialog::load(QPointer<TagDialog> dialog,
                                     std::vector<window::FileItem> items) {
  auto names = co_await window::loadExistingTags(std::move(items));
  // When the read gives no result, the menu stays hidden and loaded_ stays false.
  if (!dialog || !names) co_return;
  dialog->showExisting(*names);
}

void TagDialog::showExisting(const QStringList& names) {
  QMenu* menu = existing_->menu();
  menu->clear();
  for (const QString& name : names) {
    // Setting the text emits textChanged, so picking a name also enables the add and remove
    // buttons.
    menu->addAction(name, this, [this, name] { field_->setText(name); });
  }
  existing_->setVisible(!names.isEmpty());
  loaded_ = true;
  emit existingLoaded();
}

QString TagDialog::trimmed() const { return field_->text().trimmed(); }

void TagDialog::commit(const fileops::TagEdit& edit) {
  if (committed_) return;  // one choice per dialog
  // Set before the callback, so a second commit that arrives while apply_ is running is dropped.
  committed_ = true;
  apply_(window::tagEdits(items_, edit));
  accept();
}

}  // namespace pw::commands
