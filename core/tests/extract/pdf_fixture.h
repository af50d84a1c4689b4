// PDF files for the extraction and content tests, written by the test code:
// a one-page PDF with its cross-reference table counted here, a page of
// Helvetica text, a page that is only a JPEG picture (a scan), and a file
// read whole.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace pw::core::extract::testing {

// A one-page PDF of 612 x 792 points whose page draws `content` with
// resources `resources`; object 4 is `object` and objects 6 on are `more`;
// the cross-reference offsets are counted here.
inline std::string one_page_pdf(const std::string& resources, const std::string& content,
                                const std::string& object,
                                const std::vector<std::string>& more = {}) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources +
          " /Contents 5 0 R >>",
      object,
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
  };
  objects.insert(objects.end(), more.begin(), more.end());
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

inline std::string text_pdf(const std::string& text) {
  return one_page_pdf("<< /Font << /F1 4 0 R >> >>", "BT /F1 48 Tf 60 600 Td (" + text + ") Tj ET",
                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
}

// A PDF whose page is only a picture: the JPEG of 1224 x 1584 pixels drawn
// over the whole page.
inline std::string picture_pdf(const std::string& jpeg) {
  return one_page_pdf("<< /XObject << /Im0 4 0 R >> >>", "q 612 0 0 792 0 0 cm /Im0 Do Q",
                      fmt::format("<< /Type /XObject /Subtype /Image /Width 1224 /Height 1584 "
                                  "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode "
                                  "/Length {} >>\nstream\n{}\nendstream",
                                  jpeg.size(), jpeg));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace pw::core::extract::testing
