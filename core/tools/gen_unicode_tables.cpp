// Build-time generator of the core's two character tables, compiled into the
// core so that nothing is read at run time:
//   - pinyin readings of Chinese characters, from the Unicode Han database's
//     readings file (bzip2-compressed, as Debian ships it): the principal
//     reading is the first kMandarin reading; all readings are kMandarin,
//     kTGHZ2013 and kXHC1983 together, tones stripped, "ü" written "v",
//     duplicates removed, principal first;
//   - traditional to simplified Chinese characters, from ICU's
//     "Traditional-Simplified" transliterator applied to each Han character on
//     its own, so the mapping is character by character.
//
// Usage: gen_unicode_tables <Unihan_Readings.txt.bz2> <output .cpp>
// Exits non-zero (and writes nothing) on any problem.

#include <bzlib.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "gen_unicode_tables: %s\n", message.c_str());
  std::exit(1);
}

std::string read_bzip2(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (!file) fail(std::string("cannot open ") + path);
  int error = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&error, file, 0, 0, nullptr, 0);
  if (error != BZ_OK) fail("not a bzip2 file");
  std::string out;
  char buffer[1 << 16];
  while (error == BZ_OK) {
    int n = BZ2_bzRead(&error, bz, buffer, sizeof buffer);
    if (error != BZ_OK && error != BZ_STREAM_END) fail("damaged bzip2 stream");
    out.append(buffer, static_cast<size_t>(n));
  }
  BZ2_bzReadClose(&error, bz);
  std::fclose(file);
  return out;
}

// The toneless form of one reading: decomposed, combining marks dropped, except
// the diaeresis after "u", which makes it "v". Empty when anything but Latin
// letters remains.
std::string plain_reading(const std::string& reading, const icu::Normalizer2& nfd) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString decomposed = nfd.normalize(icu::UnicodeString::fromUTF8(reading), status);
  if (U_FAILURE(status)) fail("NFD failed");
  std::string out;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c));
    } else if (c == 0x0308 && !out.empty() && out.back() == 'u') {
      out.back() = 'v';
    } else if (u_getCombiningClass(c) == 0 && u_charType(c) != U_NON_SPACING_MARK) {
      return {};
    }
  }
  return out;
}

struct Readings {
  std::vector<std::string> mandarin;  // kMandarin, in order
  std::vector<std::string> other;     // kTGHZ2013 then kXHC1983, in order
};

std::map<char32_t, Readings> parse_readings(const std::string& text) {
  std::map<char32_t, Readings> out;
  std::istringstream lines(text);
  std::string line;
  std::string tghz, xhc;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab1 = line.find('\t');
    size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos || line.compare(0, 2, "U+") != 0) continue;
    std::string field = line.substr(tab1 + 1, tab2 - tab1 - 1);
    if (field != "kMandarin" && field != "kTGHZ2013" && field != "kXHC1983") continue;
    char32_t cp = static_cast<char32_t>(std::stoul(line.substr(2, tab1 - 2), nullptr, 16));
    std::istringstream values(line.substr(tab2 + 1));
    std::string value;
    Readings& r = out[cp];
    while (values >> value) {
      // Dictionary fields write "position[,position]:reading".
      size_t colon = value.rfind(':');
      std::string reading = colon == std::string::npos ? value : value.substr(colon + 1);
      (field == "kMandarin" ? r.mandarin : r.other).push_back(reading);
    }
  }
  return out;
}

std::string cpp_string(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: gen_unicode_tables <Unihan_Readings.txt.bz2> <output.cpp>");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) fail("no NFD");

  // Pinyin: every character's list of distinct plain readings, principal first.
  auto raw = parse_readings(read_bzip2(argv[1]));
  std::map<std::string, uint16_t> syllable_ids;
  std::vector<std::string> syllables;
  std::map<std::vector<uint16_t>, uint16_t> list_ids;
  std::vector<std::vector<uint16_t>> lists;
  std::map<char32_t, uint16_t> char_list;
  size_t dropped = 0;
  auto syllable_id = [&](const std::string& s) {
    auto [it, added] = syllable_ids.emplace(s, static_cast<uint16_t>(syllables.size()));
    if (added) syllables.push_back(s);
    return it->second;
  };
  for (auto& [cp, r] : raw) {
    if (r.mandarin.empty()) continue;  // no principal reading: the character is unknown
    std::vector<uint16_t> list;
    auto add = [&](const std::string& reading) {
      std::string plain = plain_reading(reading, *nfd);
      if (plain.empty()) {
        ++dropped;
        return;
      }
      uint16_t id = syllable_id(plain);
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    };
    for (const auto& m : r.mandarin) add(m);
    for (const auto& o : r.other) add(o);
    if (list.empty()) continue;
    auto [it, added] = list_ids.emplace(list, static_cast<uint16_t>(lists.size() + 1));
    if (added) lists.push_back(list);
    char_list[cp] = it->second;
  }
  if (syllables.size() > 0xFFFF || lists.size() >= 0xFFFF) fail("table too large");

  // Two-level lookup: 256-character pages; page 0 is all zero (unknown).
  constexpr char32_t kPageCount = 0x110000 >> 8;
  std::vector<uint16_t> page_of(kPageCount, 0);
  std::vector<std::vector<uint16_t>> pages(1, std::vector<uint16_t>(256, 0));
  for (auto [cp, id] : char_list) {
    char32_t page = cp >> 8;
    if (page_of[page] == 0) {
      page_of[page] = static_cast<uint16_t>(pages.size());
      pages.emplace_back(256, 0);
    }
    pages[page_of[page]][cp & 0xFF] = id;
  }

  // Traditional to simplified, one Han character at a time.
  std::unique_ptr<icu::Transliterator> t2s(
      icu::Transliterator::createInstance("Traditional-Simplified", UTRANS_FORWARD, status));
  if (U_FAILURE(status) || !t2s) fail("no Traditional-Simplified transliterator");
  std::vector<std::pair<char32_t, char32_t>> simplified;
  size_t multi = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    UErrorCode script_status = U_ZERO_ERROR;
    if (uscript_getScript(c, &script_status) != USCRIPT_HAN || U_FAILURE(script_status)) continue;
    icu::UnicodeString s(c);
    t2s->transliterate(s);
    if (s.countChar32() != 1) {
      ++multi;
      continue;
    }
    UChar32 to = s.char32At(0);
    if (to != c) simplified.emplace_back(static_cast<char32_t>(c), static_cast<char32_t>(to));
  }

  std::ostringstream out;
  out << "// Generated at build time by core/tools/gen_unicode_tables.cpp. Do not edit.\n"
      << "#include \"text/unicode_tables.h\"\n\nnamespace pw::core::tables {\n\n";
  out << "const std::string_view kSyllables[] = {\n";
  for (const auto& s : syllables) out << "    " << cpp_string(s) << ",\n";
  out << "};\nconst size_t kSyllableCount = " << syllables.size() << ";\n\n";

  // Every list's readings as string views, lists one after another; kListStart
  // has one more entry than there are lists (list 0 is the empty list).
  out << "const std::string_view kListReadings[] = {\n";
  std::vector<uint32_t> starts{0, 0};
  for (const auto& list : lists) {
    out << "   ";
    for (uint16_t id : list) out << " " << cpp_string(syllables[id]) << ",";
    out << "\n";
    starts.push_back(starts.back() + static_cast<uint32_t>(list.size()));
  }
  out << "};\nconst uint32_t kListStart[] = {";
  for (size_t i = 0; i < starts.size(); ++i) out << (i % 16 ? " " : "\n    ") << starts[i] << ",";
  out << "\n};\nconst size_t kListCount = " << lists.size() + 1 << ";\n\n";

  out << "const uint16_t kPageOf[" << static_cast<uint32_t>(kPageCount) << "] = {";
  for (size_t i = 0; i < page_of.size(); ++i) out << (i % 32 ? " " : "\n    ") << page_of[i] << ",";
  out << "\n};\nconst uint16_t kPages[][256] = {\n";
  for (const auto& page : pages) {
    out << "    {";
    for (size_t i = 0; i < page.size(); ++i) out << (i % 32 ? " " : "\n     ") << page[i] << ",";
    out << "},\n";
  }
  out << "};\nconst size_t kPageCount = " << pages.size() << ";\n\n";

  out << "const SimplifiedPair kSimplified[] = {";
  for (size_t i = 0; i < simplified.size(); ++i)
    out << (i % 8 ? " " : "\n    ") << "{0x" << std::hex
        << static_cast<uint32_t>(simplified[i].first) << ", 0x"
        << static_cast<uint32_t>(simplified[i].second) << std::dec << "},";
  out << "\n};\nconst size_t kSimplifiedCount = " << simplified.size() << ";\n\n";
  out << "}  // namespace pw::core::tables\n";

  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary);
    file << out.str();
    if (!file) fail("cannot write output");
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) fail("cannot rename output");
  std::fprintf(stderr,
               "gen_unicode_tables: %zu characters with readings, %zu syllables, %zu lists, "
               "%zu readings dropped, %zu simplified pairs, %zu multi-character results skipped\n",
               char_list.size(), syllables.size(), lists.size(), dropped, simplified.size(), multi);
  return 0;
}
