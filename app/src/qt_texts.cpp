#include "app/qt_texts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace pw::app {

namespace {

// The few texts of Qt's file dialogs that Qt's own Chinese catalogue lacks
// (their context was renamed after it was made), and the one it words
// otherwise than the window does (a file's size is "大小", not "体积").
class MissingQtTexts final : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (qstrcmp(context, "QFileSystemModel") == 0 && qstrcmp(source, "Size") == 0) {
      return QStringLiteral("大小");
    }
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
    if (qstrcmp(source, "Folder") == 0) return QStringLiteral("文件夹");
    if (qstrcmp(source, "Drive") == 0) return QStringLiteral("驱动器");
    if (qstrcmp(source, "File") == 0) return QStringLiteral("文件");
    return {};
  }
};

}  // namespace

bool installQtTexts() {
  // Owned by the application, so that they go with it.
  static QPointer<QTranslator> installed;
  if (installed) return true;
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  installed = translator;
  QCoreApplication::installTranslator(new MissingQtTexts(translator));
  // The names Qt takes from the locale (file types in file dialogs) follow
  // the same language.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China));
  return true;
}

}  // namespace pw::app
