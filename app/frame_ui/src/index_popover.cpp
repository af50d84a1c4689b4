#include "frame_ui/index_popover.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "frame_ui/frame_icons.h"
#include "preview/palette.h"

namespace pw::frame_ui {

namespace {

const QColor kOrange{0xff, 0x95, 0x00};

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* line(const QString& text, QWidget* parent, const QColor* colour = nullptr,
             int pixels = 13) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPixelSize(pixels);
  label->setFont(f);
  if (colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, *colour);
    label->setPalette(p);
  }
  return label;
}

// A line with the "lock" symbol in front, in orange.
QWidget* warning(const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(5);
  auto* icon = new QLabel(row);
  icon->setProperty("symbol", "lock");
  icon->setPixmap(frameIcon("lock", kOrange).pixmap(13, 13));
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(line(text, row, &kOrange), 1);
  return row;
}

}  // namespace

// --- text issues ---------------------------------------------------------------

TextIssueView::TextIssueView(window::TextIssueList& list, QWidget* parent)
    : QWidget(parent), list_(list) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  toggle_ = new QToolButton(this);
  toggle_->setText(window::TextIssueList::kTitle);
  toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle_->setAutoRaise(true);
  toggle_->setCheckable(true);
  connect(toggle_, &QToolButton::toggled, this, [this](bool open) { list_.setExpanded(open); });
  column->addWidget(toggle_);
  body_ = new QWidget(this);
  lines_ = new QVBoxLayout(body_);
  lines_->setContentsMargins(16, 0, 0, 0);
  lines_->setSpacing(4);
  column->addWidget(body_);
  connect(&list_, &window::TextIssueList::changed, this, &TextIssueView::render);
  render();
}

void TextIssueView::render() {
  toggle_->setChecked(list_.expanded());
  toggle_->setArrowType(list_.expanded() ? Qt::DownArrow : Qt::RightArrow);
  body_->setVisible(list_.expanded());
  while (QLayoutItem* item = lines_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& message : list_.messages()) {
    auto* label = line(q(message), body_, nullptr, 11);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines_->addWidget(label);
  }
}

QStringList TextIssueView::lines() const {
  QStringList out;
  for (int i = 0; i < lines_->count(); ++i) {
    if (auto* label = qobject_cast<QLabel*>(lines_->itemAt(i)->widget())) out << label->text();
  }
  return out;
}

// --- the popover ---------------------------------------------------------------

IndexPopover::IndexPopover(window::FrameActions& actions, QWidget* parent)
    : QFrame(parent, Qt::Popup), actions_(actions) {
  setObjectName("indexSettings");
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(398);
  setAutoFillBackground(true);
  frame_ = new QVBoxLayout(this);
  frame_->setContentsMargins(18, 18, 18, 18);
  connect(&actions_.controller(), &window::BrowserController::changed, this, &IndexPopover::render);
  connect(&actions_, &window::FrameActions::indexChanged, this, &IndexPopover::render);
  render();
}

IndexPopover::~IndexPopover() { issueViews_.clear(); }

void IndexPopover::render() {
  actions_.followCacheSizes();
  auto pane = actions_.pane();
  if (shown_ != pane) rebuild(pane);
}

QWidget* IndexPopover::section(const window::LocationSection& s, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(7);
  const QColor muted = preview::muted(palette());

  auto* title = new QWidget(box);
  auto* titleRow = new QHBoxLayout(title);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(5);
  auto* icon = new QLabel(title);
  icon->setProperty("symbol", q(s.symbol));
  icon->setPixmap(frameIcon(q(s.symbol), preview::ink(palette())).pixmap(14, 14));
  titleRow->addWidget(icon, 0, Qt::AlignTop);
  auto* path = line(q(s.title), title);
  QFont medium = path->font();
  medium.setWeight(QFont::Medium);
  path->setFont(medium);
  path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  path->setToolTip(q(s.title));
  titleRow->addWidget(path, 1);
  column->addWidget(title);

  if (s.catalogue) {
    auto* status = new QWidget(box);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->addWidget(line(q(s.status), status));
    statusRow->addStretch(1);
    if (s.cache) statusRow->addWidget(line(q(*s.cache), status, &muted, 12));
    column->addWidget(status);
    if (s.unreadable) column->addWidget(warning(q(*s.unreadable), box));
    if (s.counters) column->addWidget(line(q(*s.counters), box));
    if (s.oldLayout) {
      column->addWidget(
          line("仅限原有 TXT 和 Markdown。关闭后重新开启可授权更多格式。", box, &muted, 12));
    }
    if (s.issues) {
      auto source = actions_.state().browser.storage().source(s.folder.id);
      auto catalog = source ? source->catalog() : nullptr;
      auto& list = issueLists_[s.folder.id];
      if (!list) {
        list = std::make_unique<window::TextIssueList>(actions_.controller().services().queue,
                                                       catalog, s.revision);
      } else {
        list->setCatalog(catalog, s.revision);
      }
      auto* view = new TextIssueView(*list, box);
      issueViews_[s.folder.id] = view;
      column->addWidget(view);
    }
    if (s.noTextNote) {
      column->addWidget(
          line("开启后在本机保存未加密的词项和摘要。支持文本、代码、Office 和 ZIP "
               "目录。PDF 和图片识别依赖 Poppler 和 Tesseract。",
               box, &muted, 11));
    }
    if (s.textSwitch) {
      auto* toggle = new QPushButton(q(*s.textSwitch), box);
      toggle->setEnabled(s.textSwitchEnabled);
      const auto folder = s.folder;
      connect(toggle, &QPushButton::clicked, this, [this, folder] { actions_.switchText(folder); });
      column->addWidget(toggle, 0, Qt::AlignLeft);
    }
  }
  if (s.error) column->addWidget(line(q(*s.error), box, &kOrange));

  auto* commands = new QWidget(box);
  auto* commandRow = new QHBoxLayout(commands);
  commandRow->setContentsMargins(0, 0, 0, 0);
  commandRow->setSpacing(6);
  const auto folder = s.folder;
  auto add = [&](const QString& text, bool enabled, auto action) {
    auto* button = new QPushButton(text, commands);
    button->setEnabled(enabled);
    connect(button, &QPushButton::clicked, this, action);
    commandRow->addWidget(button);
    return button;
  };
  if (s.running) {
    add("取消更新", true, [this, folder] { actions_.cancelUpdate(folder); });
  } else {
    add("重新核对", s.recheckEnabled, [this, folder] { actions_.recheck(folder); });
    add("重建", s.rebuildEnabled, [this, folder] {
      actions_.rebuild(folder);
    })->setToolTip("重新读取所有可访问项目并重建此位置的搜索缓存，保留收藏和正文设置。");
    add(q(s.removeTitle), true, [this, folder] { actions_.removeLocation(folder); });
  }
  commandRow->addStretch(1);
  column->addWidget(commands);
  return box;
}

void IndexPopover::rebuild(const window::IndexPane& pane) {
  shown_ = pane;
  // A new body each time: the old one goes with every row and sub-layout.
  if (body_) {
    body_->hide();
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  frame_->addWidget(body_);
  content_ = new QVBoxLayout(body_);
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(12);
  issueViews_.clear();
  const QColor muted = preview::muted(palette());

  auto* titleRow = new QHBoxLayout();
  auto* heading = new QLabel("搜索与索引", this);
  QFont bold = heading->font();
  bold.setBold(true);
  bold.setPixelSize(14);
  heading->setFont(bold);
  titleRow->addWidget(heading);
  titleRow->addStretch(1);
  auto* pause = new QPushButton(q(pane.pauseTitle), this);
  connect(pause, &QPushButton::clicked, this, [this] { actions_.togglePaused(); });
  titleRow->addWidget(pause);
  content_->addLayout(titleRow);
  content_->addWidget(
      line("自动整理本机和外接盘。默认只在本机保存名称、路径和属性。排除会隐藏匹配结"
           "果，已保存的缓存可能保留。",
           this, &muted));

  auto* folderRow = new QHBoxLayout();
  if (pane.confined) {
    auto* exclude = new QPushButton("排除当前文件夹", this);
    exclude->setEnabled(pane.excludeCurrentEnabled);
    connect(exclude, &QPushButton::clicked, this, [this] { actions_.excludeCurrentFolder(); });
    folderRow->addWidget(exclude);
  } else {
    auto* authorise = new QPushButton("授权文件夹或网络共享…", this);
    authorise->setEnabled(pane.authoriseEnabled);
    connect(authorise, &QPushButton::clicked, this, [this] { actions_.chooseFolder(false); });
    folderRow->addWidget(authorise);
    auto* exclude = new QPushButton("排除文件夹…", this);
    connect(exclude, &QPushButton::clicked, this, [this] { actions_.chooseFolder(true); });
    folderRow->addWidget(exclude);
  }
  folderRow->addStretch(1);
  content_->addLayout(folderRow);
  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  rule->setForegroundRole(QPalette::Mid);
  content_->addWidget(rule);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFixedHeight(338);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(scroll);
  auto* entries = new QVBoxLayout(list);
  entries->setContentsMargins(0, 0, 6, 0);
  entries->setSpacing(12);
  for (const auto& text : pane.warnings) entries->addWidget(warning(q(text), list));
  for (const auto& s : pane.sections) {
    entries->addWidget(section(s, list));
    auto* divider = new QFrame(list);
    divider->setFrameShape(QFrame::HLine);
    divider->setForegroundRole(QPalette::Mid);
    entries->addWidget(divider);
  }
  auto* excluded = new QLabel("排除的文件夹", list);
  QFont semibold = excluded->font();
  semibold.setWeight(QFont::DemiBold);
  excluded->setFont(semibold);
  entries->addWidget(excluded);
  for (const auto& path : pane.exclusions) {
    auto* row = new QWidget(list);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(row);
    label->setToolTip(q(path));
    label->setText(label->fontMetrics().elidedText(q(path), Qt::ElideMiddle, 270));
    layout->addWidget(label, 1);
    auto* restore = new QPushButton("恢复", row);
    connect(restore, &QPushButton::clicked, this,
            [this, path] { actions_.restoreExclusion(path); });
    layout->addWidget(restore);
    entries->addWidget(row);
  }
  entries->addStretch(1);
  scroll->setWidget(list);
  content_->addWidget(scroll);
  content_->addWidget(
      line("开启后，在本机保存未加密的词项和位置，离线可搜，关闭后清除。包括文本、代"
           "码、Office、ZIP 目录、PDF 和图片 OCR。单文件最多 16 MiB，提取文本最多 4 "
           "MiB。",
           this, &muted, 12));
  for (auto it = issueLists_.begin(); it != issueLists_.end();) {
    it = issueViews_.contains(it->first) ? std::next(it) : issueLists_.erase(it);
  }
}

QPushButton* IndexPopover::button(const QString& text, int nth) const {
  if (!body_) return nullptr;
  for (QPushButton* b : body_->findChildren<QPushButton*>()) {
    if (b->text() == text && !b->isHidden() && nth-- == 0) return b;
  }
  return nullptr;
}

QStringList IndexPopover::texts() const {
  QStringList out;
  if (!body_) return out;
  for (QLabel* label : body_->findChildren<QLabel*>()) {
    if (!label->text().isEmpty() && !label->isHidden()) out << label->text();
  }
  return out;
}

TextIssueView* IndexPopover::issues(const QUuid& location) const {
  auto it = issueViews_.find(location);
  return it == issueViews_.end() ? nullptr : it->second.data();
}

void IndexPopover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  emit closed();
}

QFileDialog* openFolderChooser(window::FrameActions& actions, QWidget* parent) {
  const auto& choice = actions.folderChoice();
  if (!choice) return nullptr;
  const bool excluding = choice->excluding;
  // Modal to its window, holding the keyboard until answered; our own
  // dialog so that the message and the checkbox can sit in it.
  auto* dialog = new QFileDialog(parent ? parent->window() : nullptr,
                                 excluding ? "排除文件夹" : "授权文件夹或网络共享");
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setLabelText(QFileDialog::Accept, excluding ? "排除" : "允许搜索");
  dialog->setLabelText(QFileDialog::Reject, "取消");
  dialog->setLabelText(QFileDialog::LookIn, "位置：");
  dialog->setLabelText(QFileDialog::FileName, "文件夹：");
  dialog->setLabelText(QFileDialog::FileType, "类型：");
  if (choice->start) dialog->setDirectory(QString::fromStdString(*choice->start));
  auto* text =
      new QCheckBox("保存文本、代码、Office、ZIP 目录、PDF 和图片 OCR 索引（≤ 16 MiB）", dialog);
  text->setObjectName("textIndex");
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    auto* message = new QLabel(excluding ? "从搜索结果中隐藏此文件夹及其内容。原文件不受影响。"
                                         : "为需要授权的文件夹或已挂载的网络共享开启搜索。",
                               dialog);
    message->setObjectName("chooserMessage");
    const int rows = grid->rowCount();
    grid->addWidget(message, rows, 0, 1, grid->columnCount());
    grid->addWidget(text, rows + 1, 0, 1, grid->columnCount());
  }
  text->setVisible(!excluding);
  QPointer<window::FrameActions> target(&actions);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, text, target](int result) {
    if (!target) return;
    std::optional<std::string> chosen;
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty()) chosen = files.front().toStdString();
    target->folderChosen(chosen, text->isChecked());
  });
  if (parent) dialog->move(parent->window()->geometry().center() - dialog->rect().center());
  dialog->show();
  return dialog;
}

}  // namespace pw::frame_ui
