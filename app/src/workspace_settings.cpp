/*
 * Builds a fixed-width settings form over a settings store and keeps the two in step. The
 * constructor creates the controls, fills them through load(), then subscribes to the store's
 * change signal, so a change made elsewhere reloads the form. User edits travel the other way:
 * each handler writes its value under the control's key at once, with no apply step. The loading_
 * flag is up while load() runs, so that filling the controls is not taken for an edit.
 */
#include "app/workspace_settings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "window/preferences.h"

namespace pw::app {

using namespace window;

WorkspaceSettings::WorkspaceSettings(platform::SettingsStore& store, bool supportsGlobalSearch,
                                     QWidget* parent)
    : QWidget(parent), store_(store), appearance_(new QButtonGroup(this)) {
  setWindowTitle("设置");
  auto* form = new QFormLayout(this);
  form->setContentsMargins(24, 24, 24, 24);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The 48 is the left and right margins of 24 each, which leaves 390 for the rows.
  setFixedWidth(390 + 48);

  auto* segments = new QWidget(this);
  auto* row = new QHBoxLayout(segments);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (Appearance a : kAllAppearances) {
    auto* button = new QToolButton(segments);
    button->setText(rawValue(a));
    button->setCheckable(true);
    button->setProperty("raw", QString(rawValue(a)));
    // Fires for setChecked() as well as clicks, so load() also restyles the segments.
    connect(button, &QToolButton::toggled, this, [this] { markSegments(); });
    appearance_->addButton(button);
    row->addWidget(button);
  }
  row->addStretch();
  appearance_->setExclusive(true);
  form->addRow("外观", segments);
  connect(appearance_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* b) {
    if (!loading_) (void)store_.set(keys::appearance, b->property("raw").toString().toStdString());
  });

  auto addToggle = [&](const char* key, const QString& label) {
    auto* box = new QCheckBox(label, this);
    toggles_[key] = box;
    form->addRow(box);
    // A checkbox emits toggled for setChecked() too; without the loading_ test, load() would write
    // values back to the store.
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
      if (!loading_) (void)store_.set(key, on);
    });
  };
  auto addPicker = [&](const PickerRow& picker) {
    auto* combo = new QComboBox(this);
    for (const auto& option : picker.options) {
      combo->addItem(QString::fromStdString(option.text),
                     QVariant::fromValue<qlonglong>(option.value));
    }
    pickers_[picker.key] = combo;
    form->addRow(QString::fromStdString(picker.label), combo);
    bool boolean = picker.boolean;
    const char* key = picker.key;
    connect(combo, &QComboBox::activated, this, [this, combo, key, boolean](int index) {
      if (loading_) return;
      qlonglong value = combo->itemData(index).toLongLong();
      // Flag rows offer numbers but are stored as booleans: option value 0 writes false, any other
      // writes true.
      if (boolean) {
        (void)store_.set(key, value != 0);
      } else {
        (void)store_.set(key, int64_t{value});
      }
    });
  };

  addToggle(keys::rememberLayout, "记住各个文件夹的视图和排序");
  if (supportsGlobalSearch) {
    addToggle(keys::globalSearch, "用 Ctrl+Alt+空格随时搜索文件");
    shortcutError_ = new QLabel(this);
    shortcutError_->setWordWrap(true);
    QPalette warning = shortcutError_->palette();
    warning.setColor(QPalette::WindowText, QColor(0xd7, 0x3a, 0x2f));
    shortcutError_->setPalette(warning);
    shortcutError_->hide();
    form->addRow(shortcutError_);
  }
  // The first two pickers sit above the indexing toggle, so the table must hold at least two rows.
  const auto& rows = pickerRows();
  addPicker(rows[0]);
  addPicker(rows[1]);
  addToggle(keys::conserveIndexing, "降低后台索引负载");
  for (size_t i = 2; i < rows.size(); ++i) addPicker(rows[i]);

  auto* note = new QLabel(
      "低电量时自动降载。按应用用量调节索引批次间隔，100% 对应一个核心，瞬时用量可能超过目标。"
      "内存或缓存超限时暂停更新，保留已有索引。",
      this);
  note->setWordWrap(true);
  note->setForegroundRole(QPalette::PlaceholderText);
  QFont small = note->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  note->setFont(small);
  form->addRow(note);

  // Must follow the creation of every control, since load() dereferences the map entries directly.
  load();
  connect(&store_, &platform::SettingsStore::changed, this, [this] { load(); });
}

void WorkspaceSettings::load() {
  loading_ = true;
  Preferences prefs(store_);
  QString raw = rawValue(prefs.appearance());
  for (QAbstractButton* b : appearance_->buttons()) {
    // In an exclusive group Qt ignores unchecking the current button; it is released when the
    // matching one is checked. If none matches, the old choice stays.
    b->setChecked(b->property("raw").toString() == raw);
  }
  toggles_[keys::rememberLayout]->setChecked(prefs.rememberLayout());
  toggles_[keys::conserveIndexing]->setChecked(prefs.conserveIndexing());
  // Tested first because operator[] would insert a null pointer when the row was not built.
  if (toggles_.contains(keys::globalSearch)) {
    toggles_[keys::globalSearch]->setChecked(prefs.globalSearch());
  }
  for (const auto& row : pickerRows()) {
    QComboBox* combo = pickers_[row.key];
    // Flags become 1 or 0 to match the option values: a stored false gives 0 and selects the
    // option holding 0.
    int64_t value = row.boolean ? (prefs.flag(row.key, row.fallback != 0) ? 1 : 0)
                                : prefs.number(row.key, row.fallback);
    // A value that matches no option gives -1, which leaves the combo box with no selection.
    int index = combo->findData(QVariant::fromValue<qlonglong>(value));
    combo->setCurrentIndex(index);
  }
  loading_ = false;
}

void WorkspaceSettings::markSegments() {
  // The chosen segment is drawn in the accent colour, its title bold: the
  // pressed look alone is faint, the more so in the dark scheme.
  const QPalette& ground = palette();
  for (QAbstractButton* b : appearance_->buttons()) {
    const bool on = b->isChecked();
    QPalette own;
    if (on) {
      own.setColor(QPalette::Button, ground.color(QPalette::Highlight));
      own.setColor(QPalette::ButtonText, ground.color(QPalette::HighlightedText));
    }
    // Roles not set in own come from the form's palette, so a segment that lost its check drops
    // the accent colours.
    b->setPalette(own.resolve(ground));
    QFont font = b->font();
    font.setBold(on);
    b->setFont(font);
  }
}

void WorkspaceSettings::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && !marking_) {
    marking_ = true;
    markSegments();
    marking_ = false;
  }
}

// Does nothing when the form was built without global search, as there is no label to fill.
void WorkspaceSettings::watchShortcut(platform::SearchShortcut& shortcut) {
  if (!shortcutError_) return;
  auto show = [this, &shortcut] {
    const auto& error = shortcut.error();
    shortcutError_->setText(error.value_or(QString()));
    shortcutError_->setVisible(error.has_value());
  };
  connect(&shortcut, &platform::SearchShortcut::errorChanged, this, show);
  // Calls the lambda, not QWidget::show(), to display an error that was already present before the
  // connection.
  show();
}

QComboBox* WorkspaceSettings::picker(const std::string& key) const {
  auto it = pickers_.find(key);
  return it == pickers_.end() ? nullptr : it->second;
}

// Uses find() so that an unknown key gives null and adds no entry.
QCheckBox* WorkspaceSettings::toggle(const std::string& key) const {
  auto it = toggles_.find(key);
  return it == toggles_.end() ? nullptr : it->second;
}

QAbstractButton* WorkspaceSettings::appearanceButton(const QString& raw) const {
  for (QAbstractButton* b : appearance_->buttons()) {
    if (b->property("raw").toString() == raw) return b;
  }
  return nullptr;
}

}  // namespace pw::app
