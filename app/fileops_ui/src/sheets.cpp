#include "fileops_ui/sheets.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "platform/fileops/trash.h"

namespace pw::fileops::ui {
namespace {

// A window-modal sheet laid out in one column inset by 20 points.
QVBoxLayout* sheetLayout(QDialog* sheet, int spacing) {
  sheet->setWindowModality(Qt::WindowModal);
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(spacing);
  return column;
}

QLabel* headline(const QString& text) {
  auto* label = new QLabel(text);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

QLabel* secondary(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QPushButton* button(const QString& text, QBoxLayout* row) {
  auto* b = new QPushButton(text);
  row->addWidget(b);
  return b;
}

// New names: an arrow in front, red when the name cannot be used.
class NewNameDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    QIcon arrow = QIcon::fromTheme(QStringLiteral("go-next"));  // the "arrow.right" symbol
    if (arrow.isNull()) {
      option->text = QStringLiteral("→  ") + option->text;
    } else {
      option->features |= QStyleOptionViewItem::HasDecoration;
      option->icon = arrow;
    }
    if (!index.data(BatchRename::kValidRole).toBool())
      option->palette.setColor(QPalette::Text, Qt::red);
  }
};

void configureList(QTableView* view) {
  view->setTextElideMode(Qt::ElideMiddle);
  view->setWordWrap(false);
  view->setShowGrid(false);
  view->verticalHeader()->hide();
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

}  // namespace

BatchRenameSheet::BatchRenameSheet(std::vector<FileItem> items, Submit submit, QWidget* parent)
    : QDialog(parent), submit_(std::move(submit)) {
  setWindowTitle(QStringLiteral("批量重命名"));
  setFixedSize(560, 460);
  model_ = new BatchRename(std::move(items), this);
  auto* column = sheetLayout(this, 14);
  column->addWidget(headline(QStringLiteral("批量重命名")));

  auto* fields = new QHBoxLayout;
  find_ = new QLineEdit;
  find_->setPlaceholderText(QStringLiteral("查找名称"));
  replacement_ = new QLineEdit;
  replacement_->setPlaceholderText(QStringLiteral("替换为"));
  fields->addWidget(find_);
  fields->addWidget(replacement_);
  column->addLayout(fields);

  auto* prefixRow = new QHBoxLayout;
  prefix_ = new QLineEdit;
  prefix_->setPlaceholderText(QStringLiteral("添加前缀"));
  number_ = new QCheckBox(QStringLiteral("添加序号"));
  prefixRow->addWidget(prefix_);
  prefixRow->addWidget(number_);
  column->addLayout(prefixRow);

  list_ = new QTableView;
  list_->setModel(model_);
  configureList(list_);
  list_->horizontalHeader()->hide();
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setItemDelegateForColumn(1, new NewNameDelegate(list_));
  column->addWidget(list_, 1);

  skip_ = new QCheckBox(QStringLiteral("跳过同名目标，关闭时将冲突列为失败以便重试"));
  skip_->setChecked(model_->skip());
  column->addWidget(skip_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = button(QStringLiteral("取消"), buttons);
  rename_ = button(QString(), buttons);
  rename_->setDefault(true);
  column->addLayout(buttons);

  connect(find_, &QLineEdit::textChanged, model_, &BatchRename::setFind);
  connect(replacement_, &QLineEdit::textChanged, model_, &BatchRename::setReplacement);
  connect(prefix_, &QLineEdit::textChanged, model_, &BatchRename::setPrefix);
  connect(number_, &QCheckBox::toggled, model_, &BatchRename::setNumber);
  connect(skip_, &QCheckBox::toggled, model_, &BatchRename::setSkip);
  connect(model_, &BatchRename::recomputed, this, &BatchRenameSheet::update);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(rename_, &QPushButton::clicked, this, [this] {
    if (!model_->canConfirm()) return;
    if (submit_) submit_(model_->edits(), model_->skip());
    accept();
  });
  update();
}

void BatchRenameSheet::update() {
  rename_->setText(model_->confirmTitle());
  rename_->setEnabled(model_->canConfirm());
}

CopyConflictsSheet::CopyConflictsSheet(CopyPlan plan, Submit submit, QWidget* parent)
    : QDialog(parent), submit_(std::move(submit)), conflicts_(std::move(plan)) {
  setWindowTitle(QStringLiteral("同名项目"));
  setFixedWidth(560);
  auto* column = sheetLayout(this, 14);
  column->addWidget(headline(conflicts_.heading()));
  column->addWidget(
      secondary(QStringLiteral("仅可替换不同的普通文件。旧文件将移到废纸篓，清空后无法撤销。")));
  applyAll_ = new QCheckBox(QStringLiteral("将下一次选择应用到所有可用项目"));
  column->addWidget(applyAll_);

  auto* rows = new QWidget;
  auto* rowsLayout = new QVBoxLayout(rows);
  rowsLayout->setContentsMargins(8, 8, 8, 8);  // 18 with the frame
  rowsLayout->setSpacing(0);
  const CopyPlan& p = conflicts_.plan();
  for (int position : p.conflicts) {
    auto* row = new QWidget;
    row->setFixedHeight(36);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    QString path = platform::displayPath(fileops::localPath(p.files[position].url));
    auto* name = new QLabel;
    name->setToolTip(path);
    name->setMinimumWidth(0);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name->setText(name->fontMetrics().elidedText(path, Qt::ElideMiddle, 360));
    line->addWidget(name, 1);
    auto* picker = new QComboBox;
    picker->setAccessibleName(QStringLiteral("处理方式"));
    picker->setFixedWidth(120);
    for (auto c : conflicts_.options(position))
      picker->addItem(CopyConflicts::label(c), static_cast<int>(c));
    line->addWidget(picker);
    rowsLayout->addWidget(row);
    pickers_[position] = picker;
    connect(picker, &QComboBox::activated, this, [this, position, picker](int index) {
      conflicts_.choose(position,
                        static_cast<CopyConflicts::Choice>(picker->itemData(index).toInt()));
      showChoices();
    });
  }
  rowsLayout->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidget(rows);
  scroll->setWidgetResizable(true);
  scroll->setFixedHeight(conflicts_.listHeight());
  list_ = scroll;
  column->addWidget(scroll);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = button(QStringLiteral("取消"), buttons);
  confirm_ = button(QStringLiteral("确认复制"), buttons);
  confirm_->setDefault(true);
  column->addLayout(buttons);

  connect(applyAll_, &QCheckBox::toggled, this, [this](bool on) { conflicts_.applyAll = on; });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm_, &QPushButton::clicked, this, [this] {
    Batch edits = conflicts_.edits();
    accept();
    if (submit_) submit_(std::move(edits));
  });
  showChoices();
}

QComboBox* CopyConflictsSheet::picker(int position) const {
  auto it = pickers_.find(position);
  return it == pickers_.end() ? nullptr : it->second;
}

void CopyConflictsSheet::showChoices() {
  for (auto& [position, picker] : pickers_)
    picker->setCurrentIndex(picker->findData(static_cast<int>(conflicts_.choice(position))));
}

TrashBrowserSheet::TrashBrowserSheet(TrashBrowser& browser, Dialogs& dialogs, QWidget* parent)
    : QDialog(parent), browser_(browser), dialogs_(dialogs) {
  setWindowTitle(QStringLiteral("废纸篓"));
  setMinimumSize(730, 420);
  auto* column = sheetLayout(this, 12);

  auto* header = new QHBoxLayout;
  auto* icon = new QLabel;
  QIcon trash = QIcon::fromTheme(QStringLiteral("user-trash"));  // the "trash" symbol
  icon->setPixmap(trash.pixmap(22, 22));
  icon->setVisible(!trash.isNull());
  header->addWidget(icon);
  auto* title = headline(QStringLiteral("废纸篓"));
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.35);
  title->setFont(big);
  header->addWidget(title);
  header->addStretch(1);
  auto* reveal = button(QStringLiteral("在文件管理器中查看"), header);
  refresh_ = button(QStringLiteral("刷新"), header);
  column->addLayout(header);

  column->addWidget(secondary(QStringLiteral(
      "可将有原位置记录的项目放回原处。其他项目请选择恢复目录。恢复时不会覆盖同名文件。")));

  rows_ = new QStandardItemModel(0, 3, this);
  rows_->setHorizontalHeaderLabels(
      {QStringLiteral("名称"), QStringLiteral("原目录"), QStringLiteral("废纸篓位置")});
  table_ = new QTableView;
  table_->setModel(rows_);
  configureList(table_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  column->addWidget(table_, 1);

  empty_ = secondary(QStringLiteral("没有可显示的项目"));
  empty_->setParent(table_->viewport());
  empty_->setAlignment(Qt::AlignCenter);
  spinner_ = new QProgressBar(table_->viewport());
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedWidth(120);
  table_->viewport()->installEventFilter(this);

  unavailable_ = secondary(QStringLiteral("部分磁盘的废纸篓不可访问，可在文件管理器中查看。"));
  column->addWidget(unavailable_);

  auto* footerRow = new QHBoxLayout;
  footer_ = secondary(QString());
  footer_->setWordWrap(false);
  footerRow->addWidget(footer_);
  footerRow->addStretch(1);
  auto* close = button(QStringLiteral("关闭"), footerRow);
  restoreInto_ = button(QStringLiteral("恢复到…"), footerRow);
  putBack_ = button(QStringLiteral("放回原处"), footerRow);
  column->addLayout(footerRow);

  connect(reveal, &QPushButton::clicked, this, [] { openSystemTrash(); });
  connect(refresh_, &QPushButton::clicked, &browser_, &TrashBrowser::refresh);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  connect(putBack_, &QPushButton::clicked, &browser_, &TrashBrowser::restoreToOriginal);
  connect(restoreInto_, &QPushButton::clicked, this, [this] {
    auto folder = dialogs_.chooseFolder(this, QStringLiteral("恢复"));
    if (folder) browser_.restoreInto(*folder);
  });
  connect(&browser_, &TrashBrowser::finished, this, &QDialog::accept);
  connect(&browser_, &TrashBrowser::changed, this, &TrashBrowserSheet::showState);
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TrashBrowserSheet::selectionEdited);
  showState();
  browser_.start();
}

void TrashBrowserSheet::showState() {
  const auto& entries = browser_.entries();
  bool same = rows_->rowCount() == static_cast<int>(entries.size());
  for (int r = 0; same && r < rows_->rowCount(); ++r)
    same = rows_->item(r, 0)->data().toByteArray().toStdString() == entries[r].id();
  if (!same) {
    filling_ = true;
    rows_->removeRows(0, rows_->rowCount());
    for (const auto& e : entries) {
      QList<QStandardItem*> row{new QStandardItem(e.name()),
                                new QStandardItem(TrashBrowser::originalFolder(e)),
                                new QStandardItem(TrashBrowser::trashFolder(e))};
      row[0]->setData(QByteArray::fromStdString(e.id()));
      for (auto* cell : row) cell->setToolTip(cell->text());
      rows_->appendRow(row);
    }
    filling_ = false;
  }
  if (browser_.selected().empty() && table_->selectionModel()->hasSelection()) {
    filling_ = true;
    table_->clearSelection();
    filling_ = false;
  }
  spinner_->setVisible(browser_.loading());
  empty_->setVisible(!browser_.loading() && entries.empty());
  unavailable_->setVisible(browser_.unavailable() >= 1);
  footer_->setText(browser_.footer());
  refresh_->setEnabled(browser_.canRefresh());
  restoreInto_->setEnabled(browser_.canRestoreInto());
  putBack_->setEnabled(browser_.canRestoreToOriginal());
  placeOverlay();
}

void TrashBrowserSheet::selectionEdited() {
  if (filling_) return;
  std::set<std::string> ids;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows())
    ids.insert(rows_->item(index.row(), 0)->data().toByteArray().toStdString());
  browser_.setSelected(std::move(ids));
}

void TrashBrowserSheet::placeOverlay() {
  QRect area = table_->viewport()->rect();
  empty_->setGeometry(area);
  spinner_->move(area.center() - QPoint(spinner_->width() / 2, spinner_->height() / 2));
}

bool TrashBrowserSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == table_->viewport() && event->type() == QEvent::Resize) placeOverlay();
  return QDialog::eventFilter(watched, event);
}

void openSystemTrash() {
  if (QDesktopServices::openUrl(QUrl(QStringLiteral("trash:///")))) return;
  auto settings = platform::TrashSettings::from_environment();
  QDesktopServices::openUrl(fileUrl(settings.data_home + "/Trash/files"));
}

}  // namespace pw::fileops::ui
