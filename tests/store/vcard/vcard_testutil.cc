/*
 * Locates vCard test files in the source tree, loads them as raw bytes and re-encodes UTF-8 text
 * as UTF-16. Both listings build on CorpusPath and return full paths that can go straight to
 * ReadFile.
 */
#include "tests/store/vcard/vcard_testutil.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/testutil/source_dir.h"

namespace store::vcard {

namespace fs = std::filesystem;

std::string CorpusPath(const std::string& relative) {
  // An empty argument leaves a trailing slash, so cutting this length off a CorpusFiles path gives
  // a name relative to the corpus.
  return testutil::SourceDir() + "/tests/data/vcards/" + relative;
}

std::vector<std::string> FilesIn(const std::string& relative_folder) {
  std::vector<std::string> files;
  std::error_code error;
  fs::path folder = CorpusPath(relative_folder);
  if (!fs::is_directory(folder, error)) return files;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  // Directory iteration has no specified order; sorting keeps runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(CorpusPath(""), error)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    std::string folder = entry.path().parent_path().filename().string();
    // Fuzz inputs are left out here and listed through FilesIn("fuzz") instead.
    if (folder == "fuzz" || name == "SOURCES.md") continue;
    std::string ext = entry.path().extension().string();
    if (ext == ".json" || ext == ".ref" || ext == ".txt") continue;
    files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Utf16(const std::string& utf8, bool little_endian, bool mark) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  std::string out;
  // Appends one code unit as two bytes: U+00E9 becomes E9 00 little endian, 00 E9 big endian.
  // Characters above U+FFFF arrive as two surrogate units.
  auto put = [&](char16_t unit) {
    char lo = static_cast<char>(unit & 0xFF);
    char hi = static_cast<char>(unit >> 8);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  };
  // The mark follows the chosen byte order too: FF FE or FE FF.
  if (mark) put(0xFEFF);
  for (int32_t i = 0; i < text.length(); ++i) put(text.charAt(i));
  return out;
}

}  // namespace store::vcard
