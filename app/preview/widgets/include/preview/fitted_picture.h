// A picture drawn whole inside the widget: scaled down to fit with its aspect
// kept, never enlarged beyond its own size, centred. Its size hint is small,
// so a large picture never makes the widget (or the sheet around it) grow.
#pragma once

#include <QImage>
#include <QWidget>

namespace pw::preview {

class FittedPicture : public QWidget {
  Q_OBJECT
 public:
  explicit FittedPicture(QWidget* parent = nullptr);

  void setImage(QImage image);
  void clear() { setImage({}); }
  const QImage& image() const { return image_; }
  // Where the picture is drawn, in the widget's coordinates; empty when
  // there is none.
  QRect shownRect() const;

  QSize sizeHint() const override { return {160, 120}; }
  QSize minimumSizeHint() const override { return {0, 0}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

// The rectangle a picture of `size` takes inside `box`: at most its own
// size, scaled down to fit with its aspect kept, centred.
QRect fittedRect(QSize size, const QRect& box);

}  // namespace pw::preview
