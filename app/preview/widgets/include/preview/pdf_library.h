// The PDF library (poppler) as the previews and the inspector use it.
#pragma once

#include <QImage>

namespace pw::preview {

// Keeps the PDF library's messages ("Error: Couldn't find trailer
// dictionary" for a file named .pdf that is none, and the like) off the
// terminal, unless the environment holds PARROWIND_VERBOSE=1. Every user of
// the library calls it before it opens a document; only the first call does
// anything.
void quietPdfLibrary();

// `page` as rendered, drawn over white paper: pages whose background the
// library leaves transparent show as paper, not as a blank tile.
QImage onWhite(const QImage& page);

}  // namespace pw::preview
