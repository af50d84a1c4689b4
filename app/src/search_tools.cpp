/*
 * Puts two tool buttons next to each other: one opens a popup form of file filters, the other a
 * menu of saved and recent searches. The controller's state decides whether the form is open: a
 * click only sets the filters flag, and render(), run on each change signal, makes or hides the
 * popup to match. The form copies its widgets into form_ on every edit and sends the finished
 * clauses out as text when applied. Whichever way it is hidden, it reports closed, and that puts
 * the flag back.
 */
#include "app/search_tools.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "app/look.h"
#include "window/saved_search.h"

namespace pw::app {

namespace {

// Ties one line edit to the filter string it fills. The name becomes the widget's object name, by
// which field() finds it again, so it has to be unique within the popup.
struct Field {
  const char* name;
  const char* label;
  const char* placeholder;
  // A pointer to member lets one loop write all the text filters: for the "size" row,
  // form_.*f.member is form_.size.
  std::string window::SearchFilters::*member;
};

// The form's text fields between the item type and the dates, in order.
const Field kFields[] = {
    {"extensions", "扩展名", "pdf,docx", &window::SearchFilters::extensions},
    {"directory", "路径包含", "", &window::SearchFilters::directory},
    {"device", "设备包含", "", &window::SearchFilters::device},
    {"size", "大小", ">1GB 或 10MB..500MB", &window::SearchFilters::size},
    {"dates", "修改日期", "2026-01-01..2026-12-31", &window::SearchFilters::dates},
};

}  // namespace

// Qt::Popup makes the form a window of its own that closes on a click outside it, so it can go
// away without being applied.
SearchFiltersPopup::SearchFiltersPopup(QWidget* parent) : QFrame(parent, Qt::Popup) {
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(356);
  auto* form = new QFormLayout(this);
  form->setContentsMargins(18, 18, 18, 18);

  auto* types = new QWidget(this);
  auto* typeRow = new QHBoxLayout(types);
  typeRow->setContentsMargins(0, 0, 0, 0);
  typeRow->setSpacing(0);
  type_ = new QButtonGroup(this);
  const std::pair<const char*, const char*> typeChoices[] = {
      {"不限", ""}, {"文件", "file"}, {"文件夹", "folder"}};
  for (const auto& [title, tag] : typeChoices) {
    auto* button = new QToolButton(types);
    button->setText(title);
    button->setCheckable(true);
    button->setProperty("tag", QString(tag));
    // The choice with the empty tag starts checked. This is done before buttonToggled is
    // connected: readFields() needs line edits that do not exist yet.
    button->setChecked(*tag == '\0');
    type_->addButton(button);
    typeRow->addWidget(button);
  }
  typeRow->addStretch();
  form->addRow("项目", types);
  connect(type_, &QButtonGroup::buttonToggled, this, [this] { readFields(); });

  for (const Field& f : kFields) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(f.name);
    edit->setPlaceholderText(f.placeholder);
    // textChanged, unlike textEdited, also fires for text set by code, so form_ stays in step then
    // too.
    connect(edit, &QLineEdit::textChanged, this, [this] { readFields(); });
    form->addRow(f.label, edit);
    // The checkbox belongs directly under the extensions row. Comparing member pointers finds that
    // row wherever it stands in the table.
    if (f.member == &window::SearchFilters::extensions) {
      exclude_ = new QCheckBox("排除这些扩展名", this);
      connect(exclude_, &QCheckBox::toggled, this, [this] { readFields(); });
      form->addRow("", exclude_);
    }
  }
  apply_ = new QPushButton("应用筛选", this);
  apply_->setDefault(true);
  apply_->setAutoDefault(true);
  form->addRow("", apply_);
  connect(apply_, &QPushButton::clicked, this, [this] {
    if (!form_.canApply()) return;
    // Sent before hide(), because hiding reports closed, on which SearchTools lets go of the
    // popup.
    emit applied(QString::fromStdString(form_.clauses()));
    hide();
  });
  // Gives form_ and the button their first state, now that all the widgets exist.
  readFields();
}

// Null when the popup has no line edit of that name.
QLineEdit* SearchFiltersPopup::field(const char* name) const { return findChild<QLineEdit*>(name); }

// Reads the whole form on any change, so form_ never mixes old and new values. All line edits of
// kFields must exist before the first call.
void SearchFiltersPopup::readFields() {
  for (const Field& f : kFields) form_.*f.member = field(f.name)->text().toStdString();
  form_.exclude = exclude_ && exclude_->isChecked();
  auto* checked = type_->checkedButton();
  form_.type = checked ? checked->property("tag").toString().toStdString() : "";
  if (apply_) apply_->setEnabled(form_.canApply());
}

// The common end of applying, clicking outside and being hidden by render(); a listener needs only
// this one signal.
void SearchFiltersPopup::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  emit closed();
}

// The controller is kept by reference and used in later clicks, so it must outlive this widget.
SearchTools::SearchTools(window::BrowserController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  filter_ = new QToolButton(this);
  filter_->setIcon(symbolIcon("line.3.horizontal.decrease.circle"));
  filter_->setToolTip("筛选文件");
  filter_->setAccessibleName("筛选文件");
  filter_->setAutoRaise(true);
  row->addWidget(filter_);
  history_ = new QToolButton(this);
  history_->setIcon(symbolIcon("clock.arrow.circlepath"));
  history_->setToolTip("保存的搜索与最近搜索");
  history_->setAccessibleName("保存的搜索与最近搜索");
  history_->setAutoRaise(true);
  history_->setPopupMode(QToolButton::InstantPopup);
  menu_ = new QMenu(history_);
  history_->setMenu(menu_);
  row->addWidget(history_);

  connect(filter_, &QToolButton::clicked, this, [this] { controller_.setFiltersShown(true); });
  connect(menu_, &QMenu::aboutToShow, this, &SearchTools::buildMenu);
  connect(&controller_, &window::BrowserController::changed, this, &SearchTools::render);
  buildMenu();
}

// Runs on every change of the controller, so it acts only when the flag and popup_ disagree; with
// the form already open, a further change leaves its contents alone.
void SearchTools::render() {
  const bool shown = controller_.state().filters;
  if (shown && !popup_) {
    // A new form for every opening, hanging from the button.
    popup_ = new SearchFiltersPopup(this);
    popup_->setAttribute(Qt::WA_DeleteOnClose);
    connect(popup_, &SearchFiltersPopup::applied, this,
            [this](const QString& clauses) { controller_.applyFilters(clauses.toStdString()); });
    connect(popup_, &SearchFiltersPopup::closed, this, [this] {
      // After a click outside, the flag is still true and has to be reset. When render() hid the
      // form, the flag is already false and the controller is not called again.
      if (controller_.state().filters) controller_.setFiltersShown(false);
      // Deferred, because this runs inside the popup's own hideEvent(), possibly within its
      // button's click handler, which still uses the object.
      if (popup_) popup_->deleteLater();
      popup_ = nullptr;
    });
    // The popup is a window, so it is placed in screen coordinates: (0, height) is the button's
    // bottom left corner.
    popup_->move(filter_->mapToGlobal(QPoint(0, filter_->height())));
    popup_->show();
  } else if (!shown && popup_) {
    popup_->hide();
  }
}

void SearchTools::buildMenu() {
  menu_->clear();
  const auto& s = controller_.state();
  QAction* save = menu_->addAction("保存为智能文件夹", [this] { controller_.saveSearch(); });
  save->setEnabled(!s.browser.query.empty());
  if (!s.mountedVolumes) {
    QAction* exportAll = menu_->addAction("导出全部命中…", [this] { controller_.exportResults(); });
    exportAll->setEnabled(s.session != nullptr);
  }
  menu_->addSeparator();
  for (const auto& entry : window::SavedSearch::read(s.history)) {
    QString title = QString::fromUtf8(browser::rawValue(entry.mode)) + " · " +
                    QString::fromStdString(entry.query);
    // The entry is captured by value: the loop variable is gone long before the item is picked.
    menu_->addAction(title, [this, entry] { controller_.restoreSearch(entry); });
  }
  QAction* clear = menu_->addAction("清除搜索记录", [this] { controller_.clearRecentSearches(); });
  clear->setEnabled(!s.history.empty());
}

}  // namespace pw::app
