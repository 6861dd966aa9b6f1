// The plug-in as 4D sees it: a bundle whose library is loaded with dlopen and whose
// manifest declares the commands. Position i (from 0) of the manifest's "commands" is
// selector i + 1, as 4D numbers a plug-in's commands; entries whose syntax starts with "_"
// are hidden and name no command.
#ifndef TOOLS_ABHOST_PLUGIN_H_
#define TOOLS_ABHOST_PLUGIN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_side.h"

namespace abhost {

struct ManifestCommand {
  std::string name;
  int32_t selector = 0;
  std::string arguments;  // 4D type letters, one an argument: L I S T D H O Y
  char result = 0;        // 'L', 'I', ... or 0 for none
  bool hidden = false;
};

// The syntax of a manifest entry: "Name(&L;&S):L", "Name:L", "Name(&L)", "Name".
std::string SyntaxOf(const std::string& name, const std::string& arguments, char result);
// Parses a syntax; false when it is malformed.
bool ParseSyntax(const std::string& syntax, ManifestCommand* out);

struct Manifest {
  std::string name;
  std::vector<ManifestCommand> commands;  // in selector order
};
// Parses a manifest's JSON text; false (and `error`) when it is not a manifest.
bool ParseManifest(const std::string& json, Manifest* out, std::string* error);

// A loaded plug-in bundle (PATH.bundle/Contents/Linux64/NAME.so and
// PATH.bundle/Contents/Resources/manifest.json) and the host's side of its kit.
class Plugin {
 public:
  // Loads the bundle; null (and `error`) when its library or manifest cannot be read.
  static std::unique_ptr<Plugin> Load(const std::string& bundle_path, std::string* error);
  ~Plugin();

  // The entry point with -1, and with -2 (once; also done by the destructor).
  void Init();
  void Deinit();

  const Manifest& manifest() const { return manifest_; }
  host::Host& host() { return *host_; }

 private:
  Plugin() = default;
  void* library_ = nullptr;
  Manifest manifest_;
  std::unique_ptr<host::Host> host_;
  bool initialised_ = false;
};

// The bundle beside the program: AddressBook.bundle in the executable's folder, or two
// folders up, or the installed one (../lib/addressbook/AddressBook.bundle); empty when
// none exists.
std::string DefaultBundlePath();

}  // namespace abhost

#endif  // TOOLS_ABHOST_PLUGIN_H_
