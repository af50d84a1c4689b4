// The media player plugin: Qt Multimedia behind preview/media_player.h. Only
// its entry point is exported.
#include <QAudioOutput>
#include <QMediaPlayer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "preview/media_player.h"

namespace pw::preview {
namespace {

// The video widget, the player and the button are children of the host, but they go with this
// object, so the same host can take the next player. The layout is used in the constructor and not
// kept.
class PlayerView : public MediaPlayerView {
 public:
  PlayerView(QWidget* host, QVBoxLayout* layout, const QUrl& source, std::function<void()> settled)
      : video_(new QVideoWidget(host)), player_(new QMediaPlayer(host)) {
    auto* audio = new QAudioOutput(player_);
    player_->setAudioOutput(audio);
    player_->setVideoOutput(video_);
    layout->addWidget(video_, 1);
    play_ = new QPushButton(QStringLiteral("播放"), host);
    layout->addWidget(play_, 0, Qt::AlignHCenter);
    QObject::connect(play_, &QPushButton::clicked, player_, [player = player_] {
      if (player->playbackState() == QMediaPlayer::PlayingState)
        player->pause();
      else
        player->play();
    });
    QObject::connect(player_, &QMediaPlayer::playbackStateChanged, play_,
                     [play = play_](auto state) {
                       play->setText(state == QMediaPlayer::PlayingState ? QStringLiteral("暂停")
                                                                         : QStringLiteral("播放"));
                     });
    // Every status but LoadingMedia settles, so a file that cannot be played (InvalidMedia) does
    // not leave the caller waiting. The callback can run more than once, for example at
    // LoadedMedia and again at EndOfMedia.
    QObject::connect(player_, &QMediaPlayer::mediaStatusChanged, player_,
                     [settled = std::move(settled)](auto status) {
                       if (status != QMediaPlayer::LoadingMedia) settled();
                     });
    // Set last, with the outputs and connections in place, so that no status change of the new
    // source is missed.
    player_->setSource(source);
  }

  // The player goes first, while the widget it shows in and the button its state change writes to
  // still exist.
  ~PlayerView() override {
    player_->stop();
    delete player_;  // and its audio output
    delete video_;
    delete play_;
  }

  QMediaPlayer* player() const override { return player_; }

 private:
  QVideoWidget* video_;
  QMediaPlayer* player_;
  QPushButton* play_ = nullptr;
};

}  // namespace
}  // namespace pw::preview

// The caller owns the returned view. The callback is moved out of *settled.
extern "C" __attribute__((visibility("default"))) pw::preview::MediaPlayerView*
parrowind_player_start(QWidget* host, QVBoxLayout* layout, const QUrl* source,
                       std::function<void()>* settled) {
  return new pw::preview::PlayerView(host, layout, *source, std::move(*settled));
}
