// The picture tags plugin: the camera model and capture date of a picture's
// Exif data, read with libexiv2. Only its entry point is exported.
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <string>

#include "exif_plugin.h"

namespace pw::inspector {
namespace {

// The text of the entry `key` when it is text and could be read.
void putAscii(const Exiv2::ExifData& exif, const char* key, int tag,
              void (*put)(void*, int, const char*), void* out) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->typeId() != Exiv2::asciiString) return;
  // An entry whose text could not be read (it points outside the data) is empty.
  const std::string text = it->toString();
  if (!text.empty()) put(out, tag, text.c_str());
}

}  // namespace
}  // namespace pw::inspector

extern "C" __attribute__((visibility("default"))) void parrowind_exif_tags(
    const char* path, void (*put)(void* out, int tag, const char* text), void* out) {
  using namespace pw::inspector;
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
  try {
    auto image = Exiv2::ImageFactory::open(path);
    if (image.get() == nullptr) return;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    // Both are read before either is given: malformed data gives neither.
    std::string model, captured;
    auto keep = [](void* into, int, const char* text) { *static_cast<std::string*>(into) = text; };
    putAscii(exif, "Exif.Image.Model", kExifModel, keep, &model);
    putAscii(exif, "Exif.Photo.DateTimeOriginal", kExifCaptured, keep, &captured);
    if (!model.empty()) put(out, kExifModel, model.c_str());
    if (!captured.empty()) put(out, kExifCaptured, captured.c_str());
  } catch (const std::exception&) {
    // Unreadable or malformed metadata: the picture simply has no such facts.
  }
}
