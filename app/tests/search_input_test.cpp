// The search field with an input method composing text.
#include "app/search_input.h"

#include <gtest/gtest.h>

#include <QInputMethodEvent>

#include "app_test_support.h"

namespace pw::app {
namespace {

void compose(SearchInput& field, const QString& preedit, const QString& commit = {}) {
  QInputMethodEvent event(preedit, {});
  if (!commit.isEmpty()) event.setCommitString(commit);
  QApplication::sendEvent(&field, &event);
}

TEST(SearchInputTest, ComposedTextIsReportedOnlyOnceCommitted) {
  testing::widgetApplication();
  SearchInput field;
  QStringList edits;
  QObject::connect(&field, &SearchInput::userEdited, [&](const QString& t) { edits << t; });
  EXPECT_EQ(field.accessibleName(), "搜索");

  compose(field, "bao");
  EXPECT_TRUE(field.composing());
  compose(field, "baogao");
  EXPECT_TRUE(edits.isEmpty());

  // Text set from outside while composing does not disturb the composition.
  field.setBoundText("其他");
  EXPECT_EQ(field.text(), "");

  compose(field, "", "报告");
  EXPECT_FALSE(field.composing());
  EXPECT_EQ(edits, QStringList{"报告"});
  EXPECT_EQ(field.text(), "报告");

  // Outside a composition, bound text replaces the field's; an empty text
  // clears it and shows the prompt.
  field.setBoundText("");
  EXPECT_EQ(field.text(), "");
  EXPECT_EQ(edits, QStringList{"报告"});
}

}  // namespace
}  // namespace pw::app
