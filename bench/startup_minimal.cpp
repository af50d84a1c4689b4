// The floor of a desktop start for bench_startup: a Qt Widgets window with one
// line edit and nothing else, linked as the application is (Qt from the
// system's shared libraries). It quits after the seconds given (default 3).
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int qtArgc = 1;
  QApplication qt(qtArgc, argv);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit(&window);
  layout->addWidget(field);
  window.resize(1000, 700);
  window.show();
  field->setFocus();
  QTimer::singleShot(static_cast<int>(seconds * 1000), &qt, &QApplication::quit);
  return QApplication::exec();
}
