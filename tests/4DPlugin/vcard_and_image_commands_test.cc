// vCard text and contact images through FourDPack: the bytes cross unchanged, the limits
// hold, and the empty cases answer as documented.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fstream>
#include <string>
#include <vector>

#include "4DPlugin/frame/references.h"
#include "store/address_book.h"
#include "store/store_testing.h"
#include "tests/4DPlugin/plugin_testutil.h"
#include "tests/testutil/child_process.h"

namespace abtest {
namespace {

class VCardCommandsTest : public PluginTest {
 protected:
  int32_t FromVCard(const std::string& bytes) {
    Variable text = Variable::Text(bytes);
    return RunForResult("KOV_AB_CreatePersonWithVCard", {&text});
  }

  std::string AsVCard(int32_t record, const std::string& before = "stale text") {
    Variable ref = Variable::Longint(record);
    Variable text = Variable::Text(before);
    host::CallOutcome outcome = Run("KOV_AB_GetPersonAsVCard", {&ref, &text});
    EXPECT_TRUE(outcome.alerts.empty());
    EXPECT_FALSE(outcome.result.has_value());
    return text.bytes();
  }

  std::string StoreString(int32_t record, CFStringRef property) {
    CFStringRef value =
        static_cast<CFStringRef>(ABRecordCopyValue(ResolveRecord(record), property));
    if (value == nullptr) return "<none>";
    std::vector<UInt8> buffer(100000);
    CFIndex used = 0;
    CFStringGetBytes(value, CFRangeMake(0, CFStringGetLength(value)), kCFStringEncodingUTF8, 0,
                     false, buffer.data(), static_cast<CFIndex>(buffer.size()), &used);
    CFRelease(value);
    return std::string(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(used));
  }
};

TEST_F(VCardCommandsTest, TextThatHoldsNoCardGivesZero) {
  EXPECT_EQ(FromVCard(""), 0);
  EXPECT_EQ(FromVCard("hello"), 0);
  EXPECT_EQ(FromVCard(std::string("\0\xff\xfe", 3)), 0);
}

// A complete card whose BEGIN:VCARD line was lost gave no person.
TEST_F(VCardCommandsTest, ACardWithoutItsBeginLineGivesAPerson) {
  int32_t p = FromVCard(
      "VERSION:3.0\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\nORG:Acme\r\nTEL;TYPE=WORK:+1 555 0100\r\n"
      "END:VCARD\r\n");
  ASSERT_NE(p, 0);
  EXPECT_EQ(StoreString(p, kABLastNameProperty), "Doe");
  EXPECT_EQ(StoreString(p, kABFirstNameProperty), "Jane");
  EXPECT_EQ(StoreString(p, kABOrganizationProperty), "Acme");
  EXPECT_EQ(ValueOf(p, 18), "+1 555 0100");  // 18 reads the work phone
  // Still none without a name or an organisation, or without the END line.
  EXPECT_EQ(FromVCard("VERSION:3.0\r\nTEL:+1 555 0100\r\nEND:VCARD\r\n"), 0);
  EXPECT_EQ(FromVCard("VERSION:3.0\r\nN:Doe;Jane;;;\r\n"), 0);
}

TEST_F(VCardCommandsTest, MacRomanBytesReachTheStoreUnchanged) {
  // 0x8E is e-acute in Mac OS Roman: the form in which 4D hands a text to the plug-in.
  int32_t p = FromVCard("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Caf\x8E;Ren\x8E;;;\r\nEND:VCARD\r\n");
  ASSERT_NE(p, 0);
  EXPECT_EQ(StoreString(p, kABLastNameProperty), "Caf\xC3\xA9");
  EXPECT_EQ(StoreString(p, kABFirstNameProperty), "Ren\xC3\xA9");
}

TEST_F(VCardCommandsTest, AWholeTextOf32000CharactersReachesTheStore) {
  std::string head = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Long;Note;;;\r\nNOTE:";
  std::string tail = "\r\nEND:VCARD\r\n";
  std::string note(32000 - head.size() - tail.size(), 'n');
  std::string card = head + note + tail;
  ASSERT_EQ(card.size(), 32000u);
  int32_t p = FromVCard(card);
  ASSERT_NE(p, 0);
  EXPECT_EQ(StoreString(p, kABNoteProperty), note);
}

TEST_F(VCardCommandsTest, TheTextWrittenIsExactlyTheStoresBytesCutAt32000) {
  // The store's card for a person with a note of `length` characters.
  auto cardWithNote = [&](size_t length, int32_t* person) {
    *person = NewPerson();
    std::string note(length, 'x');
    CFStringRef value = CFStringCreateWithCString(nullptr, note.c_str(), kCFStringEncodingUTF8);
    EXPECT_TRUE(ABRecordSetValue(ResolveRecord(*person), kABNoteProperty, value));
    CFRelease(value);
    CFDataRef data = ABPersonCopyVCardRepresentation(ResolvePerson(*person));
    if (data == nullptr) return std::string();
    std::string card(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<size_t>(CFDataGetLength(data)));
    CFRelease(data);
    return card;
  };
  std::vector<size_t> lengths = {10, 40000};
  // The notes whose cards have 31,999, 32,000 and 32,001 bytes.
  int32_t ignored = 0;
  size_t start = 31999 - (cardWithNote(30000, &ignored).size() - 30000) - 100;  // folds add bytes
  for (size_t length = start, wanted = 31999; wanted <= 32001 && length < 32000; ++length) {
    size_t size = cardWithNote(length, &ignored).size();
    if (size == wanted) lengths.push_back(length);
    if (size >= wanted) ++wanted;
  }
  ASSERT_EQ(lengths.size(), 5u);
  for (size_t noteLength : lengths) {
    int32_t p = 0;
    std::string expected = cardWithNote(noteLength, &p);
    ASSERT_FALSE(expected.empty());
    SCOPED_TRACE("a card of " + std::to_string(expected.size()) + " bytes");
    if (expected.size() > 32000) expected.resize(32000);
    EXPECT_EQ(AsVCard(p, std::string(31000, 'o')), expected);
  }
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or 0 when it cannot be read.
size_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Makes the peak resident memory (VmHWM) the present one, after the allocator gave back
// what it holds free (so that later allocations show); false where Linux does not let it.
bool ResetPeakMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good() && StatusBytes("VmHWM") > 0;
}

// The command encoded the whole photo as base64, and copied it three times more, before it
// cut the text at 32,000 bytes: a 30 MB image cost some 200 MB for a text of 32,000 bytes.
TEST_F(VCardCommandsTest, ALargePhotoCostsNoMoreThanTheTextTakes) {
  if (!ResetPeakMemory()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
  constexpr size_t kImage = 30u << 20;
  int32_t p = AddedPerson("Big", "Photo");
  {
    std::vector<char> image(kImage);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 + (i >> 12));
    image[0] = '\xFF', image[1] = '\xD8', image[2] = '\xFF';  // a JPEG, by its first bytes
    Variable ref = Variable::Longint(p);
    Variable blob = Variable::Blob(std::move(image));
    ASSERT_EQ(Run("KOV_AB_SetContactImage", {&ref, &blob}).result, 0);
  }
  // The image held by the record, then (once saved) read from the book's file.
  for (bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved" : "not saved");
    if (saved) Save();
    ASSERT_TRUE(ResetPeakMemory());
    size_t before = StatusBytes("VmRSS");
    std::string text = AsVCard(p);
    size_t peak = StatusBytes("VmHWM");
    size_t grown = peak > before ? peak - before : 0;
    // Held by the record, the image is read in place; read from the file, it is copied
    // (the reading is the book's), but never encoded beyond the text.
    EXPECT_LT(grown, saved ? kImage * 3 : kImage / 10) << before << " " << peak;
    // The text is still the first 32,000 bytes of the whole card.
    CFDataRef whole = ABPersonCopyVCardRepresentation(ResolvePerson(p));
    ASSERT_NE(whole, nullptr);
    ASSERT_GT(CFDataGetLength(whole), kImage);
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(whole)), 32000));
    EXPECT_NE(text.find("\r\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/"), std::string::npos);
    CFRelease(whole);
  }
}

TEST_F(VCardCommandsTest, AGroupOrNoRecordEmptiesTheText) {
  int32_t group = RunForResult("KOV_AB_CreateGroup");
  for (int32_t ref : {group, 0, 424242}) EXPECT_EQ(AsVCard(ref), "") << "reference " << ref;
}

TEST_F(VCardCommandsTest, NeitherCommandLeaks) {
  int32_t p = AddedPerson("Leak", "Check");
  Save();
  int64_t before = store::LiveObjectCount();
  AsVCard(p);
  FromVCard("garbage");
  EXPECT_EQ(store::LiveObjectCount(), before);
}

class ContactImageTest : public PluginTest {
 protected:
  host::CallOutcome SetImage(int32_t record, std::vector<char> bytes) {
    Variable ref = Variable::Longint(record);
    Variable blob = Variable::Blob(std::move(bytes));
    return Run("KOV_AB_SetContactImage", {&ref, &blob});
  }

  host::CallOutcome GetImage(int32_t record, Variable* blob) {
    Variable ref = Variable::Longint(record);
    return Run("KOV_AB_GetContactImage", {&ref, blob});
  }
};

TEST_F(ContactImageTest, BytesComeBackUnchanged) {
  int32_t p = AddedPerson("Pic", "Ture");
  std::vector<char> image = {'\x89', 'P', 'N', 'G', '\0', '\xff', 'x'};
  host::CallOutcome set = SetImage(p, image);
  EXPECT_EQ(set.result, 0);
  EXPECT_TRUE(set.alerts.empty());
  Variable blob = Variable::Blob({'o', 'l', 'd'});
  host::CallOutcome got = GetImage(p, &blob);
  EXPECT_EQ(got.result, 0);
  EXPECT_TRUE(got.alerts.empty());
  EXPECT_EQ(blob.blob_bytes(), image);
}

TEST_F(ContactImageTest, NoImageAlertsOnceAndEmptiesTheBlob) {
  int32_t p = NewPerson();
  Variable blob = Variable::Blob({'o', 'l', 'd'});
  int64_t handles = host::LiveHandleCount();
  host::CallOutcome got = GetImage(p, &blob);
  EXPECT_EQ(got.result, 0);
  ASSERT_EQ(got.alerts.size(), 1u);
  EXPECT_EQ(got.alerts[0], "imageData is null");
  EXPECT_TRUE(blob.blob_bytes().empty());
  EXPECT_EQ(host::LiveHandleCount(), handles - 1) << "the former handle is disposed";
}

TEST_F(ContactImageTest, RefusalIs10011WithoutAlert) {
  int32_t group = RunForResult("KOV_AB_CreateGroup");
  for (int32_t ref : {group, 0, 31337}) {
    host::CallOutcome set = SetImage(ref, {'a'});
    EXPECT_EQ(set.result, 10011) << "reference " << ref;
    EXPECT_TRUE(set.alerts.empty());
  }
}

TEST_F(ContactImageTest, AnEmptyBlobRemovesTheImage) {
  int32_t p = NewPerson();
  SetImage(p, {'a', 'b'});
  EXPECT_EQ(SetImage(p, {}).result, 0);
  Variable blob = Variable::Blob({});
  EXPECT_EQ(GetImage(p, &blob).alerts.size(), 1u);
}

TEST_F(ContactImageTest, NeitherCommandLeaks) {
  int32_t p = AddedPerson("Img", "Leak");
  SetImage(p, {'0'});  // the store may hold its copy of an image as an object of its own
  int64_t before = store::LiveObjectCount();
  int64_t handles = host::LiveHandleCount();
  {
    SetImage(p, {'1', '2'});
    Variable blob = Variable::Blob({});
    GetImage(p, &blob);
  }
  EXPECT_EQ(store::LiveObjectCount(), before);
  EXPECT_EQ(host::LiveHandleCount(), handles);
}

#if defined(__SANITIZE_ADDRESS__)
#define AB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AB_SANITIZED 1
#endif
#endif

// A field of /proc/self/status in bytes (the kernel counts in kB), or -1.
[[maybe_unused]] int64_t StatusBytes(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(name);
  while (std::getline(status, line)) {
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
      return std::atoll(line.c_str() + length + 1) * 1024;
    }
  }
  return -1;
}

[[maybe_unused]] char Pattern(size_t i) { return static_cast<char>(i * 131 + (i >> 12)); }

// A 30 MB image cost three to four times its size at once beside the caller's blob: the
// store's own copy of the CFData, SQLite's copy of the bound bytes, a string between the
// file and the CFData. Set, save and get now hold at most about two copies at any moment
// (on get: the CFData and the blob handed back).
TEST_F(ContactImageTest, SetSaveAndGetHoldAtMostAboutTwoCopies) {
#ifdef AB_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory resident";
#else
  constexpr size_t kSize = 30u << 20;
  int32_t p = AddedPerson("Large", "Image");
  Save();
  std::vector<char> bytes(kSize);
  for (size_t i = 0; i < kSize; ++i) bytes[i] = Pattern(i);
  Variable ref = Variable::Longint(p);
  Variable blob = Variable::Blob(std::move(bytes));  // the caller's, before the count starts

  // In a process of its own, whose peak is this test's alone; it reports on its standard
  // output, the report its last bytes.
  testutil::ChildProcess child;
  ASSERT_TRUE(child.StartFunction(
      [&] {
        int64_t report[2] = {-1, -1};
        // The peak starts again here, at what the process holds now.
        if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
          bool reset = std::fputs("5", refs) >= 0;
          if (std::fclose(refs) == 0 && reset) {
            int64_t before = StatusBytes("VmRSS");
            host::CallOutcome set = Run("KOV_AB_SetContactImage", {&ref, &blob});
            host::CallOutcome save = RunWithLongs("KOV_AB_Save", {Book()});
            Variable out = Variable::Blob({});
            host::CallOutcome get = Run("KOV_AB_GetContactImage", {&ref, &out});
            bool ok = set.result == 0 && set.alerts.empty() && save.alerts.empty() &&
                      get.alerts.empty() && out.blob_handle() != nullptr &&
                      host::HandleContents(out.blob_handle())->bytes.size() == kSize;
            for (size_t i = 0; ok && i < kSize; ++i) {
              ok = host::HandleContents(out.blob_handle())->bytes[i] == Pattern(i);
            }
            report[0] = ok ? 1 : 0;
            report[1] = StatusBytes("VmHWM") - before;
          }
        }
        ssize_t written = write(1, report, sizeof report);
        return written == static_cast<ssize_t>(sizeof report) ? 0 : 1;
      },
      /*pipes=*/true));
  testutil::ChildResult ended = child.Wait(120000);
  int64_t report[2] = {-1, -1};
  ASSERT_TRUE(ended.exited(0)) << "status " << ended.status << ", signal " << ended.signal;
  ASSERT_GE(ended.out.size(), sizeof report);
  std::memcpy(report, ended.out.data() + ended.out.size() - sizeof report, sizeof report);
  if (report[0] < 0) GTEST_SKIP() << "no way to reset the peak resident set here";
  EXPECT_EQ(report[0], 1) << "set, save and get went through, the bytes unchanged";
  double copies = static_cast<double>(report[1]) / kSize;
  EXPECT_LT(copies, 2.5) << "peak growth: " << report[1] << " bytes";
  std::printf("peak growth of set + save + get: %.2f times the image\n", copies);
#endif
}

}  // namespace
}  // namespace abtest
