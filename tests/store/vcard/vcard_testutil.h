// Helpers shared by the vCard tests: the corpus of real cards and text in other forms.
#ifndef TESTS_STORE_VCARD_TESTUTIL_H_
#define TESTS_STORE_VCARD_TESTUTIL_H_

#include <string>
#include <vector>

namespace store::vcard {

// The path of a file under tests/data/vcards/ of the source tree.
std::string CorpusPath(const std::string& relative);
// Every vCard file of the corpus (not the notes, expected outputs and jCards), sorted.
std::vector<std::string> CorpusFiles();
// Every file of a folder under tests/data/vcards/, sorted; none when it is missing.
std::vector<std::string> FilesIn(const std::string& relative_folder);
// The file's bytes (empty when it cannot be read).
std::string ReadFile(const std::string& path);
// UTF-8 text as UTF-16, little or big endian, with or without a byte order mark.
std::string Utf16(const std::string& utf8, bool little_endian, bool mark);

}  // namespace store::vcard

#endif  // TESTS_STORE_VCARD_TESTUTIL_H_
