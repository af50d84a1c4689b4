// The list of files of one location whose text was left out of its content
// index ("查看未收录原因（最多 100 项）"): open or closed, and the lines it
// shows. The lines are fetched from the catalogue on the background runner
// while the list is open, again whenever the catalogue's revision changes,
// and a fetch still running when the list closes or the revision moves on
// is dropped. Main thread.
#pragma once

#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bindings.h"
#include "platform/runtime/keyed_task.h"
#include "platform/runtime/task.h"

namespace pw::window {

class TextIssueList : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kTitle = "查看未收录原因（最多 100 项）";
  static constexpr const char* kNoIssues = "暂时没有可用的记录。重建索引后可查看新记录。";

  // `queue` (the background runner's) must outlive the list.
  TextIssueList(platform::JobQueue& queue, std::shared_ptr<bindings::Catalog> catalog,
                uint64_t revision, QObject* parent = nullptr);

  bool expanded() const { return expanded_; }
  const std::vector<std::string>& messages() const { return messages_; }
  uint64_t revision() const { return revision_; }

  // Opening starts a fetch; closing cancels a running one and keeps the
  // lines.
  void setExpanded(bool expanded);
  // The catalogue and its revision as the pane last drew them.
  void setCatalog(std::shared_ptr<bindings::Catalog> catalog, uint64_t revision);

 signals:
  void changed();

 private:
  struct Key {
    std::shared_ptr<bindings::Catalog> catalog;
    uint64_t revision = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  void follow();
  platform::Task<void> load(Key key);

  platform::JobQueue& queue_;
  std::shared_ptr<bindings::Catalog> catalog_;
  uint64_t revision_ = 0;
  bool expanded_ = false;
  std::vector<std::string> messages_;
  platform::KeyedTask<Key> task_;
};

}  // namespace pw::window
