/*
 * Applies one tag change to a file and returns the edit that takes it back. apply reads the
 * present names and colour, works out the wanted state, writes the parts that differ and reads the
 * file again. The returned Restore holds the old state and the one read back; the latter lets a
 * later undo notice that the tags were changed in between.
 */
#include "fileops/tag_edit.h"

#include "platform/fileops/xattr_tags.h"

namespace pw::fileops {
namespace {

struct State {
  QStringList names;
  int color = 0;
  bool operator==(const State&) const = default;
};

EditResult<State> read_state(const std::string& path, platform::SystemCalls& sys) {
  auto tags = platform::read_tags(path, sys);
  if (!tags) return fail(systemError(tags.error().code));
  State s;
  for (const auto& n : tags->names) s.names << QString::fromStdString(n);
  s.color = tags->label;
  return s;
}

// Joins one lambda per alternative into a single overloaded callable. An alternative left without
// a matching lambda fails to compile.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

}  // namespace

EditResult<TagEdit> TagEdit::apply(const std::string& path, platform::SystemCalls& sys) const {
  auto old = read_state(path, sys);
  if (!old) return fail(old.error());

  State want = *old;
  bool refused = false;
  std::visit(Visit{
                 [&](const Add& a) {
                   if (!want.names.contains(a.name)) want.names << a.name;
                 },
                 [&](const Remove& r) { want.names.removeAll(r.name); },
                 [&](const Color& c) { want.color = c.label; },
                 [&](const Restore& r) {
                   // Restores only over the exact state it was made for, including the order of
                   // the names, so tags set since then aren't overwritten.
                   if (old->names != r.expectedNames || old->color != r.expectedColor)
                     refused = true;
                   want = State{r.names, r.color};
                 },
             },
             change);
  if (refused) return fail(editError(QStringLiteral("标签已经更改，已保留现在的标签。")));
  // Adding a name that is already there, or setting the present colour, ends here as skipped and
  // leaves no undo step.
  if (want == *old) return fail(skippedError());

  if (want.names != old->names) {
    std::vector<std::string> names;
    for (const auto& n : want.names) names.push_back(n.toStdString());
    if (auto w = platform::write_tag_names(path, names, sys); !w)
      return fail(systemError(w.error().code));
  }
  if (want.color != old->color) {
    if (auto w = platform::write_label(path, want.color, sys); !w) {
      // Leave the file as it was: the names go back before the error is told.
      if (want.names != old->names) {
        std::vector<std::string> names;
        for (const auto& n : old->names) names.push_back(n.toStdString());
        (void)platform::write_tag_names(path, names, sys);
      }
      return fail(systemError(w.error().code));
    }
  }

  // The state read back, not the wanted one, goes into the Restore: if the file stores it
  // differently, comparing with the wanted state would make the undo refuse.
  auto now = read_state(path, sys);
  if (!now) return fail(now.error());
  if (*now == *old) return fail(editError(QStringLiteral("此位置不支持修改标签。")));
  return TagEdit{Restore{old->names, old->color, now->names, now->color}};
}

}  // namespace pw::fileops
