// parrowind-thumbnailer FILE WIDTH HEIGHT
//
// Makes one thumbnail of FILE that fits WIDTH × HEIGHT pixels and writes it as
// PNG to standard output. Exit status 0 with a thumbnail, 2 when the file has
// none (a type we do not draw, or contents we cannot decode), 1 on bad
// arguments. Runs as a child process of the application, so that a decoder
// that hangs or crashes on a hostile file takes only this process down.
//
// Pictures are decoded by Qt's image readers at the reduced size; PDFs show
// their first page (poppler); videos a frame a little way in and audio files
// their cover art (libavformat, libavcodec, libswscale).
#include <poppler-qt6.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPainter>
#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#if defined(__SANITIZE_ADDRESS__)
// The process ends right after its one thumbnail; what the decoders' libraries
// keep until exit is not a leak worth a failing exit status.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

QSize fitted(QSize size, QSize box) {
  if (size.width() <= box.width() && size.height() <= box.height()) return size;
  return size.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QImage picture(QImageReader& reader, QSize box) {
  reader.setAutoTransform(true);
  QSize size = reader.size();
  if (size.isValid()) reader.setScaledSize(fitted(size, box));
  QImage image = reader.read();
  if (!image.isNull() && (image.width() > box.width() || image.height() > box.height())) {
    image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

QImage pdfPage(const QString& path, QSize box) {
  std::unique_ptr<Poppler::Document> document = Poppler::Document::load(path);
  if (!document || document->isLocked() || document->numPages() < 1) return {};
  std::unique_ptr<Poppler::Page> page = document->page(0);
  if (!page) return {};
  QSizeF points = page->pageSizeF();
  if (points.width() <= 0 || points.height() <= 0) return {};
  double scale = std::min(box.width() / points.width(), box.height() / points.height());
  document->setRenderHint(Poppler::Document::Antialiasing);
  document->setRenderHint(Poppler::Document::TextAntialiasing);
  QImage rendered = page->renderToImage(72.0 * scale, 72.0 * scale);
  if (rendered.isNull()) return rendered;
  // On white paper: a page that leaves its background transparent is no
  // blank tile.
  QImage paper(rendered.size(), QImage::Format_RGB32);
  paper.fill(Qt::white);
  QPainter painter(&paper);
  painter.drawImage(QPoint(0, 0), rendered);
  painter.end();
  return paper;
}

// ---- media through libav

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

QImage scaledFrame(const AVFrame* frame, QSize box) {
  if (frame->width <= 0 || frame->height <= 0) return {};
  QSize size = fitted(QSize(frame->width, frame->height), box);
  SwsContext* sws = sws_getContext(
      frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), size.width(),
      size.height(), AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) return {};
  QImage image(size, QImage::Format_RGB32);
  uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
  int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(sws);
  return rows > 0 ? image : QImage();
}

QImage media(const QString& path, QSize box) {
  AVFormatContext* raw = nullptr;
  QByteArray name = QFile::encodeName(path);
  if (avformat_open_input(&raw, name.constData(), nullptr, nullptr) != 0) return {};
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return {};

  // Cover art first: an attached picture is already the image to show.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->attached_pic.size > 0) {
      QByteArray bytes(reinterpret_cast<const char*>(stream->attached_pic.data),
                       stream->attached_pic.size);
      QBuffer buffer(&bytes);
      QImageReader reader(&buffer);
      QImage image = picture(reader, box);
      if (!image.isNull()) return image;
    }
  }

  int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return {};
  AVStream* stream = format->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return {};
  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return {};
  }
  // A frame a tenth of the way in (at most 10 s), past black openings.
  if (format->duration > 0) {
    int64_t target = std::min<int64_t>(format->duration / 10, 10 * AV_TIME_BASE);
    if (av_seek_frame(format.get(), -1, target, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(decoder.get());
    }
  }
  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  if (!packet || !frame) return {};
  // Enough packets for any sane stream to give one picture.
  for (int read = 0; read < 2000; ++read) {
    int status = av_read_frame(format.get(), packet.get());
    if (status < 0) {
      avcodec_send_packet(decoder.get(), nullptr);  // drain
    } else if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    } else {
      avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
    }
    if (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      return scaledFrame(frame.get(), box);
    }
    if (status < 0) break;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  av_log_set_level(AV_LOG_QUIET);
  QStringList args = app.arguments();
  if (args.size() != 4) {
    std::fputs("usage: parrowind-thumbnailer FILE WIDTH HEIGHT\n", stderr);
    return 1;
  }
  const QString path = args[1];
  const QSize box(args[2].toInt(), args[3].toInt());
  if (box.width() <= 0 || box.height() <= 0 || box.width() > 4096 || box.height() > 4096) return 1;

  const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
  QImage image;
  if (type.inherits("application/pdf")) {
    image = pdfPage(path, box);
  } else if (type.name().startsWith("video/") || type.name().startsWith("audio/")) {
    image = media(path, box);
  } else if (type.name().startsWith("image/")) {
    QImageReader reader(path);
    image = picture(reader, box);
  }
  if (image.isNull()) return 2;

  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return 2;
  QFile out;
  if (!out.open(stdout, QIODevice::WriteOnly)) return 1;
  return out.write(png) == png.size() ? 0 : 1;
}
