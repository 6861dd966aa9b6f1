// The manifest declares exactly the dispatcher's commands: names, selectors, argument kinds
// and results, in the source tree and in the built bundle.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "4DPlugin/frame/command_table.h"
#include "tests/tools/abhost_testutil.h"
#include "tools/abhost/plugin.h"

namespace {

// A file that cannot be opened gives an empty string rather than an error; the caller checks for
// that.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Shared by the source and bundle tests, so the trace adds the path to each failure. A failed
// ASSERT leaves only this function, which must return void for it.
void ExpectMatchesTable(const std::string& path) {
  SCOPED_TRACE(path);
  std::string json = ReadAll(path);
  ASSERT_FALSE(json.empty());
  abhost::Manifest manifest;
  std::string error;
  ASSERT_TRUE(abhost::ParseManifest(json, &manifest, &error)) << error;
  EXPECT_EQ(manifest.name, "AddressBook");
  // Selectors 1 to 56, one entry each; -2, -1 and 0 are the host's and have none.
  ASSERT_EQ(manifest.commands.size(), static_cast<size_t>(kHighestSelector));
  for (const abhost::ManifestCommand& declared : manifest.commands) {
    // The table is indexed by distance from kLowestSelector. The check that follows confirms the
    // row really has this selector before the two are compared.
    const CommandEntry& entry = kCommandTable[declared.selector - kLowestSelector];
    ASSERT_EQ(entry.selector, declared.selector);
    // A selector without a command keeps a hidden entry with no arguments. The continue also keeps
    // the null name out of the comparisons and messages below.
    if (entry.name == nullptr) {
      EXPECT_TRUE(declared.hidden) << "selector " << declared.selector << " names no command";
      EXPECT_EQ(declared.arguments, "");
      continue;
    }
    EXPECT_FALSE(declared.hidden) << entry.name;
    EXPECT_EQ(declared.name, entry.name);
    EXPECT_EQ(declared.arguments, entry.arguments) << entry.name;
    EXPECT_EQ(declared.result, entry.result) << entry.name;
  }
  nlohmann::json doc = nlohmann::json::parse(json);
  for (const auto& c : doc["commands"]) {
    // The default of true makes a missing threadSafe fail as well: each command must state false.
    EXPECT_EQ(c.value("threadSafe", true), false);
    EXPECT_TRUE(c.contains("theme"));
  }
  EXPECT_TRUE(doc.contains("id"));
}

TEST(ManifestTest, SourceMatchesTheCommandTable) {
  ExpectMatchesTable(abtest::SourceDir() + "/4DPlugin/manifest.json");
}

// Catches a bundle whose copy of the manifest no longer agrees with the table.
TEST(ManifestTest, BundleMatchesTheCommandTable) {
  ExpectMatchesTable(abtest::RealBundle() + "/Contents/Resources/manifest.json");
}

TEST(ManifestTest, Syntax) {
  abhost::ManifestCommand declared;
  ASSERT_TRUE(abhost::ParseSyntax("KOV_AB_GetValue(&L;&L;&I;&S)", &declared));
  EXPECT_EQ(declared.name, "KOV_AB_GetValue");
  EXPECT_EQ(declared.arguments, "LLIS");
  EXPECT_EQ(declared.result, 0);
  // The same object is parsed into again, so the LLIS left by the first call has to be cleared.
  ASSERT_TRUE(abhost::ParseSyntax("KOV_AB_GetABRef:L", &declared));
  EXPECT_EQ(declared.arguments, "");
  EXPECT_EQ(declared.result, 'L');
  EXPECT_EQ(abhost::SyntaxOf("KOV_AB_Search", "LISI", 'L'), "KOV_AB_Search(&L;&I;&S;&I):L");
  // In order: empty, unknown argument kind, unclosed list, two result letters, a kind not accepted
  // as a result, and no name.
  for (const char* bad : {"", "Name(&Q)", "Name(&L", "Name:LL", "Name(&L):Y", "(&L)"}) {
    EXPECT_FALSE(abhost::ParseSyntax(bad, &declared)) << bad;
  }
}

}  // namespace
