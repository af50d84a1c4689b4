/*
 * Lays out the storage sheet once and then keeps redrawing it from a StorageDialogModel. build()
 * creates the widgets and connects user input to model calls; the model's changed signal runs
 * refresh(), which copies the state back into the widgets and has rebuildLists() make the rows
 * anew. Form values live in the model, so a new control needs both directions: a call on input and
 * a line in refresh(). Setters used during a refresh can raise signals of their own, which
 * refreshing_ keeps from starting another. The dialog holds the model by reference and still calls
 * it from its destructor, so the model must outlive it.
 */
#include "storage_ui/storage_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "preview/palette.h"
#include "table/symbol_icon.h"

namespace pw::storage::ui {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The icon sizes passed in run from 14 to 22, so the fixed width keeps the texts beside them in
// one column. The symbol's name is also kept as a property, since a pixmap cannot tell which
// symbol it shows.
QLabel* symbolLabel(const char* symbol, int size, const QColor& colour) {
  auto* label = new QLabel;
  label->setObjectName(QStringLiteral("symbol"));
  label->setProperty("symbol", QString::fromLatin1(symbol));
  QIcon icon = table::symbolIcon(QString::fromLatin1(symbol));
  label->setPixmap(table::tinted(icon.pixmap(size, size), colour));
  label->setFixedWidth(24);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QLabel* heading(const QString& text) {
  auto* label = new QLabel(text);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  label->setObjectName(QStringLiteral("heading"));
  return label;
}

// Changes a copy of the widget's own palette, so its other colours stay as they are.
void setColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
}

// Marks what needs attention: a warning hint, a problem in the status line and a failed sync.
QColor orange() { return QColor(0xff, 0x95, 0x00); }

// One line of text shortened in the middle to the label's width.
class ElidedLabel : public QLabel {
 public:
  // The ignored horizontal policy lets the layout give the label less width than its text asks
  // for. Without it a long path would push the row's buttons out, and each shortened text would
  // ask for a new width in turn.
  explicit ElidedLabel(QString text) : full_(std::move(text)) {
    setToolTip(full_);
    setMinimumWidth(40);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(full_);
  }
  const QString& full() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // Shortens from the full text, not from what is shown, so a label that grows again gets its
    // letters back.
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
  }

 private:
  QString full_;
};

}  // namespace

StorageDialog::StorageDialog(StorageDialogModel& model, FolderPicker pickFolder, QWidget* parent)
    : QDialog(parent), model_(model), pickFolder_(std::move(pickFolder)) {
  setWindowTitle(QString::fromUtf8(StorageDialogModel::kTitle));
  setObjectName(QStringLiteral("storageDialog"));
  build();
  connect(&model_, &StorageDialogModel::changed, this, &StorageDialog::refresh);
  // done() is called directly because reject() is overridden below to act as the header button,
  // which would lead back into the model.
  connect(&model_, &StorageDialogModel::dismissRequested, this, [this] { done(Accepted); });
  refresh();
  // The first refresh() moves the focus just when the page changes, and the stack already starts
  // on the server page, so the address field gets it here.
  address_->setFocus();
}

// The override of hideEvent() is out of reach once the base destructors run, so a sheet destroyed
// while visible tells the model here. A sheet hidden earlier has then reported twice, which
// closed() has to accept.
StorageDialog::~StorageDialog() { model_.closed(); }

void StorageDialog::build() {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, preview::surface(palette()));
  setPalette(pal);
  setAutoFillBackground(true);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(22, 22, 22, 22);
  root->setSpacing(0);

  // Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(
      symbolLabel("externaldrive.connected.to.line.below", 22, preview::teal(palette())));
  auto* title = new QLabel(QString::fromUtf8(StorageDialogModel::kTitle));
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  title->setFont(titleFont);
  header->addWidget(title);
  header->addStretch();
  header_ = new QPushButton;
  header_->setObjectName(QStringLiteral("header"));
  // Push buttons in a dialog take over Return while they have the focus. This one gives that up,
  // leaving Return to the default button of the server form.
  header_->setAutoDefault(false);
  connect(header_, &QPushButton::clicked, this, [this] { model_.headerPressed(); });
  header->addWidget(header_);
  root->addLayout(header);
  root->addSpacing(18);

  // Method picker: one group of segments, titled for assistive technology
  // (the title is not shown).
  auto* pickerBox = new QWidget;
  pickerBox->setObjectName(QStringLiteral("methodPicker"));
  pickerBox->setAccessibleName(QStringLiteral("连接方式"));
  auto* picker = new QHBoxLayout(pickerBox);
  picker->setContentsMargins(0, 0, 0, 0);
  picker->setSpacing(0);
  methods_ = new QButtonGroup(this);
  methods_->setExclusive(true);
  int index = 0;
  for (StorageMethod method : kStorageMethods) {
    auto* button = new QToolButton;
    button->setText(QString::fromUtf8(label(method)));
    button->setCheckable(true);
    button->setObjectName(QStringLiteral("method") + QString::number(index));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The button's id is its place in kStorageMethods, and the handler below turns it back with
    // the same array. refresh() uses the enum's value as the id, so the array must keep the order
    // of the enum.
    methods_->addButton(button, index++);
    picker->addWidget(button);
  }
  // idClicked comes from the user's clicks and not from setChecked(), so refresh() can mark the
  // current method without setting it again.
  connect(methods_, &QButtonGroup::idClicked, this,
          [this](int id) { model_.setMethod(kStorageMethods[id]); });
  root->addWidget(pickerBox);
  root->addSpacing(10);

  // Method area: server form, folder row, NAS form.
  area_ = new QStackedWidget;
  auto* serverForm = new QWidget;
  auto* serverLayout = new QVBoxLayout(serverForm);
  serverLayout->setContentsMargins(0, 0, 0, 0);
  serverLayout->setSpacing(8);
  auto* first = new QHBoxLayout;
  address_ = new QLineEdit;
  address_->setObjectName(QStringLiteral("address"));
  address_->setAccessibleName(QStringLiteral("服务器地址"));
  // textEdited is sent for typing but not for setText(), so text written by refresh() does not
  // come back as input. The other line edits of the sheet use the same signal.
  connect(address_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.setInput(text.toStdString()); });
  connect(address_, &QLineEdit::returnPressed, this, [this] {
    // Return follows the button's state, which refresh() derives from the parsed address and from
    // whether the model is busy: with an address that does not parse nothing is sent.
    if (connect_->isEnabled()) model_.connectForm();
  });
  first->addWidget(address_);
  connect_ = new QPushButton(QStringLiteral("连接"));
  connect_->setObjectName(QStringLiteral("connect"));
  connect_->setDefault(true);
  connect(connect_, &QPushButton::clicked, this, [this] { model_.connectForm(); });
  first->addWidget(connect_);
  serverLayout->addLayout(first);
  auto* second = new QHBoxLayout;
  remember_ = new QCheckBox(QStringLiteral("记住地址"));
  remember_->setObjectName(QStringLiteral("remember"));
  connect(remember_, &QCheckBox::toggled, this, [this](bool on) { model_.setRemember(on); });
  second->addWidget(remember_);
  second->addStretch();
  hint_ = new QLabel;
  hint_->setObjectName(QStringLiteral("hint"));
  second->addWidget(hint_);
  serverLayout->addLayout(second);
  serverLayout->addStretch();
  // The order of the three addWidget() calls on the stack fixes the page numbers that refresh()
  // uses: server form 0, folder row 1, NAS form 2.
  area_->addWidget(serverForm);

  auto* folderRow = new QWidget;
  auto* folderLayout = new QHBoxLayout(folderRow);
  folderLayout->setContentsMargins(0, 0, 0, 0);
  folderLayout->setSpacing(16);
  folderLayout->addWidget(symbolLabel("icloud", 18, preview::teal(palette())));
  auto* folderText = new QLabel(
      QStringLiteral("选择 Synology Drive 等网盘在这台电脑上的同步文件夹，固定到侧栏。"));
  folderText->setWordWrap(true);
  folderLayout->addWidget(folderText, 1);
  chooseFolder_ = new QPushButton(QStringLiteral("选择文件夹…"));
  chooseFolder_->setObjectName(QStringLiteral("chooseFolder"));
  connect(chooseFolder_, &QPushButton::clicked, this, [this] {
    model_.setImporting(true);
    // The answer may come long after the click, when the sheet is already gone. The guarded
    // pointer is then null and the answer is dropped; a captured "this" would be left dangling.
    QPointer<StorageDialog> self(this);
    if (!pickFolder_) return;
    pickFolder_(this, [self](platform::Result<QUrl> picked) {
      if (self) self->model_.folderPicked(std::move(picked));
    });
  });
  folderLayout->addWidget(chooseFolder_);
  area_->addWidget(folderRow);

  auto* nasForm = new QWidget;
  auto* nasLayout = new QVBoxLayout(nasForm);
  nasLayout->setContentsMargins(0, 0, 0, 0);
  nasLayout->setSpacing(8);
  auto* nas1 = new QHBoxLayout;
  endpoint_ = new QLineEdit;
  endpoint_->setObjectName(QStringLiteral("endpoint"));
  endpoint_->setPlaceholderText(QStringLiteral("https://nas.local:5443"));
  // Shares the model's input with the address field of the server form: one text serves both
  // pages, and refresh() writes it to the field of the page in use.
  connect(endpoint_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.setInput(t.toStdString()); });
  share_ = new QLineEdit;
  share_->setObjectName(QStringLiteral("share"));
  share_->setPlaceholderText(QStringLiteral("共享标识"));
  share_->setFixedWidth(122);
  connect(share_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.setShare(t.toStdString()); });
  nas1->addWidget(endpoint_);
  nas1->addWidget(share_);
  auto* nas2 = new QHBoxLayout;
  alias_ = new QLineEdit;
  alias_->setObjectName(QStringLiteral("alias"));
  alias_->setPlaceholderText(QStringLiteral("显示名称"));
  connect(alias_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.setAlias(t.toStdString()); });
  token_ = new QLineEdit;
  token_->setObjectName(QStringLiteral("token"));
  token_->setEchoMode(QLineEdit::Password);
  token_->setPlaceholderText(QStringLiteral("访问令牌，存入密钥环"));
  connect(token_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.setToken(t.toStdString()); });
  nas2->addWidget(alias_);
  nas2->addWidget(token_);
  auto* nas3 = new QHBoxLayout;
  auto* mappingLabel = new QLabel(QStringLiteral("原件映射"));
  setColour(mappingLabel, preview::muted(palette()));
  mapping_ = new QComboBox;
  mapping_->setObjectName(QStringLiteral("mapping"));
  // activated is sent for the user's choice and not while refresh() empties and fills the box. The
  // value is read from the item's data, because the label of the empty choice is a text of ours.
  connect(mapping_, &QComboBox::activated, this,
          [this](int i) { model_.setMapping(mapping_->itemData(i).toString().toStdString()); });
  nas3->addWidget(mappingLabel);
  nas3->addWidget(mapping_, 1);
  auto* nas4 = new QHBoxLayout;
  offline_ = new QCheckBox(QStringLiteral("同步离线目录（不含正文）"));
  offline_->setObjectName(QStringLiteral("offline"));
  connect(offline_, &QCheckBox::toggled, this, [this](bool on) { model_.setOffline(on); });
  connectNAS_ = new QPushButton;
  connectNAS_->setObjectName(QStringLiteral("connectNAS"));
  connect(connectNAS_, &QPushButton::clicked, this, [this] { model_.connectNASForm(); });
  nas4->addWidget(offline_);
  nas4->addStretch();
  nas4->addWidget(connectNAS_);
  for (auto* row : {nas1, nas2, nas3, nas4}) nasLayout->addLayout(row);
  area_->addWidget(nasForm);
  root->addWidget(area_);

  // Status line.
  status_ = new QWidget;
  // Hidden by refresh() while the model has no message.
  status_->setObjectName(QStringLiteral("status"));
  auto* statusLayout = new QHBoxLayout(status_);
  statusLayout->setContentsMargins(0, 0, 0, 10);
  statusIcon_ = new QLabel;
  statusText_ = new QLabel;
  statusText_->setObjectName(QStringLiteral("statusText"));
  statusText_->setWordWrap(true);
  statusLayout->addWidget(statusIcon_);
  statusLayout->addWidget(statusText_, 1);
  root->addWidget(status_);

  auto line = [] {
    auto* f = new QFrame;
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Sunken);
    return f;
  };
  root->addWidget(line());

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("lists"));
  // Lets the rows take the width of the view, so long names and paths are shortened by their
  // labels instead of making the list scroll sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  lists_ = new QWidget;
  listLayout_ = new QVBoxLayout(lists_);
  listLayout_->setContentsMargins(0, 14, 8, 14);
  listLayout_->setSpacing(10);
  scroll->setWidget(lists_);
  // The sheet's height is fixed, so the stretch gives the lists whatever the parts above and below
  // leave, and longer lists scroll.
  root->addWidget(scroll, 1);
  root->addWidget(line());
  root->addSpacing(12);
  footnote_ = new QLabel;
  footnote_->setObjectName(QStringLiteral("footnote"));
  footnote_->setWordWrap(true);
  setColour(footnote_, preview::muted(palette()));
  root->addWidget(footnote_);
}

void StorageDialog::refresh() {
  // Setting the check boxes below sends toggled, which calls the model; a changed signal raised by
  // that would start a refresh inside this one. The flag ends the inner call at once.
  if (refreshing_) return;
  refreshing_ = true;
  const auto& s = model_.state();
  bool busy = model_.busy();
  int methodIndex = static_cast<int>(s.method);
  methods_->button(methodIndex)->setChecked(true);
  // While a mount is in flight the methods, the form area and the lists are locked. The header
  // button is left out of that and follows the model's own answer, since it is the way to cancel.
  for (auto* b : methods_->buttons()) b->setEnabled(!busy);
  header_->setText(q(model_.headerText()));
  header_->setEnabled(model_.headerEnabled());

  // The page numbers follow the order in which build() filled the stack. Methods other than folder
  // and index share the server form.
  int page = s.method == StorageMethod::folder ? 1 : s.method == StorageMethod::index ? 2 : 0;
  // Compared before the switch, because the focus is moved further down just when the page really
  // changes.
  bool pageChanged = area_->currentIndex() != page;
  area_->setCurrentIndex(page);
  area_->setFixedHeight(model_.areaHeight());
  area_->setEnabled(!busy);
  QLineEdit* field = page == 2 ? endpoint_ : address_;
  // setText() moves the cursor to the end. Since typing itself may lead to a refresh, writing an
  // unchanged text would throw the cursor out of the middle of a word; the comparison avoids that
  // here and for the fields below.
  if (field->text() != q(s.input)) field->setText(q(s.input));
  address_->setPlaceholderText(q(model_.placeholder()));
  connect_->setEnabled(model_.server().has_value() && !busy);
  remember_->setChecked(s.remember);
  auto [hint, warning] = model_.hint();
  hint_->setText(q(hint));
  setColour(hint_, warning ? orange() : preview::muted(palette()));
  chooseFolder_->setEnabled(!busy);
  if (share_->text() != q(s.share)) share_->setText(q(s.share));
  if (alias_->text() != q(s.alias)) alias_->setText(q(s.alias));
  if (token_->text() != q(s.token)) token_->setText(q(s.token));
  offline_->setChecked(s.offline);
  connectNAS_->setText(q(model_.nasButtonText()));
  connectNAS_->setEnabled(model_.canConnectNAS() && !busy);
  mapping_->clear();
  for (const auto& choice : model_.mappingChoices()) {
    // The empty choice needs a label of its own, but its data stays empty, so the lookup below
    // finds it when the state holds an empty mapping.
    mapping_->addItem(choice.empty() ? QStringLiteral("仅搜索") : q(choice), q(choice));
  }
  // findData() gives -1 for a mapping that is not among the choices, for example after they
  // changed; the box then shows the first entry, while the state keeps its value.
  mapping_->setCurrentIndex(std::max(0, mapping_->findData(q(s.mapping))));
  // Without the page check a refresh while the user types in the share or token field would pull
  // the focus back to the first field.
  if (pageChanged && s.editing) field->setFocus();

  status_->setVisible(!s.message.empty());
  statusText_->setText(q(s.message));
  QColor tone = s.problem ? orange() : preview::teal(palette());
  setColour(statusText_, tone);
  const char* symbol = s.problem ? "exclamationmark.triangle" : "info.circle";
  statusIcon_->setProperty("symbol", QString::fromLatin1(symbol));
  statusIcon_->setPixmap(table::symbolIcon(QString::fromLatin1(symbol)).pixmap(16, 16));

  footnote_->setText(q(model_.footnote()));
  // Width and height are fixed, so the user cannot resize the sheet; it changes its height when
  // the model reports another one.
  setFixedSize(566, model_.sheetHeight());
  rebuildLists();
  // The state goes on saying "renaming" while the alert is open, and refreshes can arrive in that
  // time; the pointer keeps them from opening a second alert.
  if (s.renaming && !renameAlert_) showRenameAlert();
  refreshing_ = false;
}

// Throws the rows away and makes them from the model's present lists. Anything a row must keep
// across a refresh therefore has to live in the model or the registry, not in its widgets.
void StorageDialog::rebuildLists() {
  while (QLayoutItem* item = listLayout_->takeAt(0)) {
    // This can run from the click of a button inside one of these rows, so the row must live until
    // that handler has returned. Spacings and the stretch have no widget; for those just the
    // layout item goes, which takeAt() has handed over to us.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  bool busy = model_.busy();
  lists_->setEnabled(!busy);
  // The model may have no NAS part at all, so the pointer is tested before its list. nasRow()
  // relies on this check and uses the pointer without another.
  if (auto* nas = model_.nas(); nas && !nas->locations().empty()) {
    listLayout_->addWidget(heading(QStringLiteral("远程索引")));
    for (const auto& l : nas->locations()) listLayout_->addWidget(nasRow(l));
  }
  listLayout_->addWidget(heading(QStringLiteral("网络与网盘")));
  if (model_.locations().empty()) {
    auto* empty = new QWidget;
    empty->setObjectName(QStringLiteral("emptyLocations"));
    auto* row = new QHBoxLayout(empty);
    row->setContentsMargins(0, 6, 0, 6);
    row->addWidget(symbolLabel("network", 16, preview::muted(palette())));
    auto* text = new QLabel(QStringLiteral("连接服务器或选择网盘文件夹后，可在这里和侧栏中打开。"));
    setColour(text, preview::muted(palette()));
    row->addWidget(text, 1);
    listLayout_->addWidget(empty);
  }
  for (const auto& l : model_.locations()) listLayout_->addWidget(locationRow(l));
  const auto& servers = model_.connections().servers();
  if (!servers.empty()) {
    listLayout_->addSpacing(6);
    listLayout_->addWidget(heading(QStringLiteral("已保存的服务器")));
    for (const auto& s : servers) listLayout_->addWidget(serverRow(s));
  }
  listLayout_->addStretch();
}

// The button shows an icon and no text, so the help serves as both tooltip and accessible name.
// The action is stored in the connection and has to own what it uses, since it runs long after the
// row was built.
QPushButton* StorageDialog::removeButton(const QString& help, std::function<void()> action) {
  auto* button = new QPushButton;
  button->setObjectName(QStringLiteral("remove"));
  button->setFlat(true);
  button->setToolTip(help);
  button->setAccessibleName(help);
  button->setProperty("symbol", QStringLiteral("minus.circle"));
  button->setIcon(table::symbolIcon(QStringLiteral("minus.circle")));
  connect(button, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
  return button;
}

QWidget* StorageDialog::locationRow(const StorageLocation& location) {
  auto* row = new QWidget;
  row->setObjectName(q("location:" + location.path));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(symbolLabel(location.symbol(), 20, preview::teal(palette())));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = new ElidedLabel(q(location.name));
  name->setObjectName(QStringLiteral("name"));
  QFont medium = name->font();
  medium.setWeight(QFont::Medium);
  name->setFont(medium);
  // Replaces the tooltip set by the label itself: hovering over the name, which may be an alias,
  // shows where the folder really is.
  name->setToolTip(q(location.path));
  auto* path = new ElidedLabel(q(location.path));
  path->setObjectName(QStringLiteral("path"));
  QFont small = path->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  path->setFont(small);
  setColour(path, preview::muted(palette()));
  texts->addWidget(name);
  texts->addWidget(path);
  layout->addLayout(texts, 1);
  auto* rename = new QPushButton(QStringLiteral("别名…"));
  rename->setObjectName(QStringLiteral("rename"));
  // The handlers copy the location. The reference passed in points into the model's list, which
  // can be replaced while the row is still there.
  connect(rename, &QPushButton::clicked, this, [this, location] { model_.startRename(location); });
  auto* authorize = new QPushButton(QStringLiteral("允许搜索…"));
  authorize->setObjectName(QStringLiteral("authorize"));
  // Opening stays possible while the model is paused; just the search permission waits. The
  // tooltip gets the same flag, so it matches the state of the button.
  authorize->setEnabled(!model_.paused());
  authorize->setToolTip(q(StorageDialogModel::authorizeTooltip(model_.paused())));
  connect(authorize, &QPushButton::clicked, this,
          [this, location] { model_.visit(location, true); });
  auto* open = new QPushButton(QStringLiteral("打开"));
  open->setObjectName(QStringLiteral("open"));
  // Makes the same call as the button before it; the second argument tells a plain visit from one
  // that also asks for search access.
  connect(open, &QPushButton::clicked, this, [this, location] { model_.visit(location, false); });
  for (auto* b : {rename, authorize, open}) {
    b->setAutoDefault(false);
    layout->addWidget(b);
  }
  // Network volumes have no shortcut to take away, so their rows end with the open button.
  if (location.pinned) {
    layout->addWidget(removeButton(QStringLiteral("移除快捷方式，保留文件和索引"),
                                   [this, location] { model_.unpin(location); }));
  }
  return row;
}

QWidget* StorageDialog::serverRow(const ServerAddress& address) {
  auto* row = new QWidget;
  row->setObjectName(q("server:" + address.key()));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(symbolLabel("server.rack", 18, preview::teal(palette())));
  auto* text = new ElidedLabel(q(address.display()));
  text->setObjectName(QStringLiteral("display"));
  layout->addWidget(text, 1);
  auto* automatic = new QCheckBox(QStringLiteral("自动重连"));
  automatic->setObjectName(QStringLiteral("automatic"));
  // Set before the signal is connected below; the other way round, drawing the row for an
  // automatic server would already call reconnect().
  automatic->setChecked(model_.connections().automaticConnection(address));
  // For an address that cannot be reconnected the box is disabled and the tooltip gives the
  // reason; connecting by hand stays available.
  if (!StorageDialogModel::canReconnect(address)) {
    automatic->setEnabled(false);
    automatic->setToolTip(QString::fromUtf8(StorageDialogModel::kHttpWarning));
  }
  connect(automatic, &QCheckBox::toggled, this,
          [this, address](bool on) { model_.connections().reconnect(address, on); });
  layout->addWidget(automatic);
  auto* again = new QPushButton(QStringLiteral("连接"));
  again->setObjectName(QStringLiteral("connectServer"));
  again->setAutoDefault(false);
  connect(again, &QPushButton::clicked, this, [this, address] { model_.connect(address, true); });
  layout->addWidget(again);
  layout->addWidget(removeButton(QStringLiteral("忘记地址，保留挂载和索引"),
                                 [this, address] { model_.connections().save(address, false); }));
  return row;
}

QWidget* StorageDialog::nasRow(const sources::NASLocation& location) {
  auto* row = new QWidget;
  row->setObjectName(q("nas:" + location.name));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* name = new QLabel(q(location.name));
  name->setToolTip(q(location.endpoint + "/" + location.share));
  layout->addWidget(name);
  layout->addStretch();
  auto* nas = model_.nas();
  // An error takes precedence over the date: a location that synced earlier and then failed shows
  // the failure, with its text as the tooltip. With neither entry the row has just its name and
  // buttons.
  if (auto e = nas->syncErrors().find(location.id); e != nas->syncErrors().end()) {
    auto* failed = new QLabel(QStringLiteral("同步失败"));
    failed->setObjectName(QStringLiteral("syncFailed"));
    failed->setToolTip(q(e->second));
    setColour(failed, orange());
    layout->addWidget(symbolLabel("exclamationmark.triangle", 14, orange()));
    layout->addWidget(failed);
  } else if (auto d = nas->lastSync().find(location.id); d != nas->lastSync().end()) {
    auto* date = new QLabel(
        QStringLiteral("上次同步 ") +
        QLocale(QLocale::Chinese, QLocale::China).toString(d->second, QLocale::ShortFormat));
    date->setObjectName(QStringLiteral("lastSync"));
    setColour(date, preview::muted(palette()));
    layout->addWidget(date);
  }
  auto* check =
      new QPushButton(location.offline ? QStringLiteral("同步目录") : QStringLiteral("检查连接"));
  check->setObjectName(QStringLiteral("check"));
  check->setAutoDefault(false);
  connect(check, &QPushButton::clicked, this,
          [this, location] { model_.connectNAS(location, std::nullopt); });
  layout->addWidget(check);
  layout->addWidget(removeButton(QStringLiteral("删除连接、令牌与离线目录"),
                                 [this, location] { model_.removeNAS(location); }));
  return row;
}

// Opens the alert without blocking and leaves the result to the finished handler. The typed name
// goes to the model with each edit, so saving needs no text from the field.
void StorageDialog::showRenameAlert() {
  auto* alert = new QDialog(this);
  alert->setObjectName(QStringLiteral("renameAlert"));
  alert->setWindowTitle(QStringLiteral("侧栏名称"));
  alert->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(alert);
  layout->addWidget(new QLabel(QStringLiteral("侧栏名称")));
  auto* field = new QLineEdit(q(model_.state().newName));
  field->setObjectName(QStringLiteral("newName"));
  field->setPlaceholderText(QStringLiteral("留空恢复原名"));
  // Typing replaces the old name at once, and a single press of delete empties the field, which
  // restores the original name.
  field->selectAll();
  connect(field, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.setNewName(t.toStdString()); });
  layout->addWidget(field);
  auto* buttons = new QDialogButtonBox;
  auto* save = buttons->addButton(QStringLiteral("保存"), QDialogButtonBox::AcceptRole);
  save->setObjectName(QStringLiteral("save"));
  auto* cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancel"));
  connect(buttons, &QDialogButtonBox::accepted, alert, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, alert, &QDialog::reject);
  layout->addWidget(buttons);
  connect(alert, &QDialog::finished, this, [this](int result) {
    // The dialog deletes itself on closing, so the pointer must not outlive this handler; clearing
    // it also lets refresh() show the alert for the next rename.
    renameAlert_ = nullptr;
    if (result == Accepted) {
      model_.saveRename();
    } else {
      model_.cancelRename();
    }
  });
  // Stored before the alert opens, so a refresh set off by showing it already sees that there is
  // one.
  renameAlert_ = alert;
  alert->open();
}

void StorageDialog::reject() {
  // Escape is the header button's: it cancels a mount in flight, does
  // nothing while the button is disabled, and otherwise closes the sheet.
  if (!header_->isEnabled()) return;
  // The base method is not called, so nothing is hidden here. The model decides, and the sheet
  // closes when dismissRequested arrives and runs done().
  model_.headerPressed();
}

void StorageDialog::closeEvent(QCloseEvent* event) {
  // QDialog answers a close event by calling reject(), which would press the header button and
  // cancel the mount. Refusing the event first means that closing the window, unlike Escape,
  // leaves a running mount alone.
  if (model_.busy()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void StorageDialog::hideEvent(QHideEvent* event) {
  // Hiding is the common end of the ways the sheet goes away, including done(), so the model is
  // told here and not in each of them.
  model_.closed();
  QDialog::hideEvent(event);
}

}  // namespace pw::storage::ui
