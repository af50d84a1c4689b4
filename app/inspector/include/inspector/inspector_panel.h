// The inspector panel beside a browser window's results: one row's picture,
// name and kind, and in a scrolling area what can be told about it (the
// highlighted content excerpt, the facts read from the file, an audio
// waveform, a folder's disk usage on request, the archive and PDF-page
// buttons, tags, device, date and folder, the offline notice), with the
// Quick Look and copy-path buttons at the bottom. The window replaces the
// panel when the row, its modification time or the offline flag change;
// within one panel only the keyword restarts work.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "browser/browser_file.h"
#include "browser/file_details.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace pw::preview {
class FileArtwork;
class Thumbnails;
}  // namespace pw::preview

namespace pw::inspector {

// The bars of an audio waveform: one per peak, 50 × the peak high but never
// below 2, in a frame 52 high.
class Waveform : public QWidget {
 public:
  explicit Waveform(std::vector<float> peaks, QWidget* parent = nullptr);
  std::vector<double> barHeights() const;
  QSize sizeHint() const override { return {240, 52}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<float> peaks_;
};

class InspectorPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 284;
  // The space between the facts and the scroll bar while it shows.
  static constexpr int kScrollGap = 8;
  static constexpr std::chrono::milliseconds kInspectDelay{220};

  struct Inputs {
    browser::BrowserFile file;
    bool offline = false;
    std::string keyword;  // the term to highlight and look for, "" when none
    bool starred = false;
    bool showArtwork = true;
    std::function<void()> toggleStar;  // none: no star button
    std::function<void()> preview;     // opens Quick Look for the row
    std::function<void()> copy;        // copies the row's path
    // The content: term a content hit's excerpt highlights in place of
    // `keyword`; "" when the query has none.
    std::string contentTerm;
    // Made over a few turns of the event loop, each a small part, so that a
    // key pressed meanwhile is served first; built() tells when it is
    // whole. Otherwise it is whole once constructed.
    bool inTurns = false;
  };
  // Gathers the facts of a row (inspectInBackground() in the application).
  using Inspect = std::function<platform::Task<browser::FileDetails>(browser::BrowserFile file,
                                                                     std::string keyword)>;
  // `clock` and `thumbnails` must outlive the panel.
  explicit InspectorPanel(Inputs inputs, QWidget* parent = nullptr,
                          platform::Clock& clock = platform::systemClock(), Inspect inspect = {},
                          preview::Thumbnails* thumbnails = nullptr);
  ~InspectorPanel() override;

  // Whole: every part made and the inspection started.
  bool isBuilt() const { return built_; }

  // A new search term: the facts are emptied and gathered again after the
  // delay (a change within it inspects once); the excerpt shows the new
  // highlight.
  void setKeyword(std::string keyword, std::string contentTerm = {});
  const std::string& keyword() const { return in_.keyword; }
  const std::string& contentTerm() const { return in_.contentTerm; }

  const browser::FileDetails& details() const { return details_; }
  bool calculating() const { return calculating_; }
  const std::string& usage() const { return usage_; }
  // An offline preview of the row is stored; one is being saved or removed;
  // the message of the last failed attempt.
  bool pinned() const { return pinned_; }
  bool pinning() const { return pinning_; }
  const QString& previewError() const { return preview_error_; }

  // The texts of the scrolling area, top to bottom (tests and accessibility).
  QStringList texts() const;
  // The scrolling area of the facts.
  QScrollArea* factsArea() const { return scroll_; }
  QString title() const;
  QString kindLine() const;
  // The excerpt label's rich text, empty when the row has none.
  QString excerptHtml() const;
  // The device dot's colour.
  QColor deviceDot() const { return dot_; }
  const Waveform* waveform() const { return waveform_; }
  QPushButton* usageButton() const { return usage_button_; }
  QPushButton* pageButton() const { return page_button_; }
  QPushButton* archiveButton() const { return archive_button_; }
  QToolButton* starButton() const { return star_; }
  QPushButton* previewButton() const { return preview_button_; }
  // "保存离线预览" / "移除离线预览"; none without a place for one.
  QPushButton* pinButton() const { return pin_button_; }

 signals:
  // A panel made in turns is whole.
  void built();

 protected:
  // A click on the picture opens Quick Look.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend platform::Task<void> runInspection(QPointer<InspectorPanel> panel);
  friend platform::Task<void> runUsage(QPointer<InspectorPanel> panel);
  friend platform::Task<void> changePin(QPointer<InspectorPanel> panel, std::string location);
  // Makes the next part; true once the panel is whole.
  bool buildStep();
  void buildTurn();
  void buildTop();
  void buildFactsAndActions();
  void startInspection();
  void toggleUsage();
  void rebuild();
  // Sizes the facts to the viewport's width and their own height.
  void fitArea();
  void openDocument();
  void showArtwork();

  Inputs in_;
  platform::Clock& clock_;
  Inspect inspect_;
  browser::FileDetails details_;
  bool calculating_ = false;
  std::string usage_;
  bool pinned_ = false;
  bool pinning_ = false;
  QString preview_error_;
  preview::Thumbnails& thumbnails_;
  platform::TaskHandle inspection_;
  platform::TaskHandle usage_task_;
  QColor dot_;

  int step_ = 0;
  bool built_ = false;
  QVBoxLayout* column_ = nullptr;
  QLabel* title_ = nullptr;
  QToolButton* star_ = nullptr;
  preview::FileArtwork* artwork_ = nullptr;
  QLabel* kind_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* area_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QLabel* excerpt_ = nullptr;
  Waveform* waveform_ = nullptr;
  QPushButton* usage_button_ = nullptr;
  QPushButton* page_button_ = nullptr;
  QPushButton* archive_button_ = nullptr;
  QPushButton* pin_button_ = nullptr;
  QPushButton* preview_button_ = nullptr;
};

}  // namespace pw::inspector
