/*
 * Lists the members it is given beside a read-only text area and fills that area from disk
 * whenever the selection changes. Clicks and select() both go through the list's selection signal
 * to showPreview(), which cancels the running task, puts the prompt back and starts preview() for
 * the selected row. That coroutine reads on the background pool and then writes the text area.
 */
#include "inspector/archive_contents.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

namespace pw::inspector {

ArchiveContents::ArchiveContents(browser::BrowserFile file, std::vector<std::string> members,
                                 browser::FileDetails::Preview preview, QWidget* parent)
    : QDialog(parent), file_(std::move(file)), preview_(std::move(preview)) {
  setWindowModality(Qt::WindowModal);
  setFixedSize(780, 480);
  auto* layout = new QVBoxLayout(this);
  auto* header = new QHBoxLayout;
  auto* name = new QLabel(QString::fromStdString(file_.displayName()));
  QFont headline = name->font();
  headline.setBold(true);
  name->setFont(headline);
  auto* done = new QPushButton(QStringLiteral("完成"));
  done->setDefault(true);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  header->addWidget(name);
  header->addStretch();
  header->addWidget(done);
  layout->addLayout(header);

  auto* split = new QSplitter(Qt::Horizontal);
  list_ = new QListWidget;
  list_->setMinimumWidth(240);
  list_->setTextElideMode(Qt::ElideMiddle);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Rows keep the order of `members`, because a row's number is later passed on as the entry to
  // read; sorting the list would preview the wrong member.
  for (const auto& member : members) {
    auto* item = new QListWidgetItem(QString::fromStdString(member));
    item->setToolTip(item->text());
    list_->addItem(item);
  }
  text_ = new QPlainTextEdit;
  text_->setReadOnly(true);
  text_->setMinimumWidth(360);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  split->addWidget(list_);
  split->addWidget(text_);
  layout->addWidget(split);

  connect(list_, &QListWidget::itemSelectionChanged, this, &ArchiveContents::showPreview);
  // With nothing selected yet this only shows the prompt; it needs both `list_` and `text_` to
  // exist.
  showPreview();
}

// The coroutine writes to `text_` when its read ends, so its task is cancelled before the sheet
// goes.
ArchiveContents::~ArchiveContents() { running_.cancel(); }

void ArchiveContents::select(std::optional<int> index) {
  if (index) {
    list_->setCurrentRow(*index);
  } else {
    list_->clearSelection();
  }
}

QString ArchiveContents::text() const { return text_->toPlainText(); }

void ArchiveContents::showPreview() {
  running_.cancel();
  std::optional<int> selected;
  const auto rows = list_->selectionModel()->selectedRows();
  if (!rows.isEmpty()) selected = rows.front().row();
  // The prompt replaces the previous member's text at once, so that text never stands beside the
  // new selection while the read runs.
  text_->setPlainText(QString::fromUtf8(kPrompt));
  if (selected) running_ = platform::spawn(preview(selected));
}

// `selected` must hold a row, as it is dereferenced without a check; showPreview() starts no task
// without one.
platform::Task<void> ArchiveContents::preview(std::optional<int> selected) {
  // The work owns copies of what it reads, so it outlives this sheet safely.
  auto work = [file = file_, preview = preview_,
               entry = uint32_t(*selected)](const platform::Cancellation& cancel) {
    return browser::FileDetails::archive(file, entry, preview, cancel);
  };
  auto lines = co_await platform::runInBackground(work);
  // A cancelled read leaves the text alone, since by then it belongs to a later selection.
  if (!lines && platform::isCancellation(lines.error())) co_return;
  // A failed read and one that gives no lines show the same notice; of several lines only the
  // first is shown.
  text_->setPlainText(lines && !lines->empty() ? QString::fromStdString(lines->front())
                                               : QString::fromUtf8(kUnsupported));
}

}  // namespace pw::inspector
