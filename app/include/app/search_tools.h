// The search bar's filter button with its popover form, and its history
// menu (save as a smart folder, export every hit, recent searches, clear).
// Thin views over the window's controller: they read its state and call it.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include "window/browser_controller.h"
#include "window/search_filters.h"

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace pw::app {

// The filter form, shown as a popup under the filter button. Every opening
// starts with empty fields.
class SearchFiltersPopup final : public QFrame {
  Q_OBJECT

 public:
  explicit SearchFiltersPopup(QWidget* parent = nullptr);
  const window::SearchFilters& form() const { return form_; }
  QPushButton* applyButton() const { return apply_; }
  QLineEdit* field(const char* name) const;

 signals:
  // "应用筛选" with the clause line.
  void applied(const QString& clauses);
  void closed();

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void readFields();
  window::SearchFilters form_;
  QButtonGroup* type_ = nullptr;
  QCheckBox* exclude_ = nullptr;
  QPushButton* apply_ = nullptr;
};

class SearchTools final : public QWidget {
  Q_OBJECT

 public:
  SearchTools(window::BrowserController& controller, QWidget* parent = nullptr);
  QToolButton* filterButton() const { return filter_; }
  QToolButton* historyButton() const { return history_; }
  QMenu* historyMenu() const { return menu_; }
  SearchFiltersPopup* popup() const { return popup_; }
  // Fills the history menu from the window's state (also on every showing).
  void buildMenu();

 private:
  void render();
  window::BrowserController& controller_;
  QToolButton* filter_;
  QToolButton* history_;
  QMenu* menu_;
  QPointer<SearchFiltersPopup> popup_;
};

}  // namespace pw::app
