/*
 * Turns a bundle folder into a running plug-in. Load parses the manifest first, entry by entry
 * through ParseSyntax, then opens the library and hands its entry point to a host::Host, through
 * which Init and Deinit make their calls. Load does not call Init itself, and Deinit does nothing
 * until Init has run. ParseManifest and Load explain a failure in `error`; a Plugin that Load
 * gives up on is destroyed without any call to the entry point.
 */
#include "tools/abhost/plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace abhost {

// Writes the form that ParseSyntax reads: "Find", "LS" and 'L' give "Find(&L;&S):L". With no
// arguments the parentheses are left out, and with a result of 0 the colon is.
std::string SyntaxOf(const std::string& name, const std::string& arguments, char result) {
  std::string s = name;
  if (!arguments.empty()) {
    s += "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) s += ";";
      s += "&";
      s += arguments[i];
    }
    s += ")";
  }
  if (result != 0) {
    s += ":";
    s += result;
  }
  return s;
}

// Works on a local command and copies it to `out` only at the end, so a malformed syntax leaves
// `out` as it was. The selector is not part of the syntax; ParseManifest sets it afterwards.
bool ParseSyntax(const std::string& syntax, ManifestCommand* out) {
  static const std::string kLetters = "LISTDHOY";
  ManifestCommand declared;
  size_t i = 0;
  while (i < syntax.size() && syntax[i] != '(' && syntax[i] != ':') ++i;
  declared.name = syntax.substr(0, i);
  if (declared.name.empty()) return false;
  declared.hidden = declared.name[0] == '_';
  if (i < syntax.size() && syntax[i] == '(') {
    size_t close = syntax.find(')', i);
    if (close == std::string::npos) return false;
    std::string list = syntax.substr(i + 1, close - i - 1);
    std::stringstream parts(list);
    std::string part;
    // An empty list yields no parts, so "Name()" is accepted and has no arguments. The "&" before
    // a letter is optional here.
    while (std::getline(parts, part, ';')) {
      if (!part.empty() && part[0] == '&') part.erase(0, 1);
      if (part.size() != 1 || kLetters.find(part[0]) == std::string::npos) return false;
      declared.arguments += part[0];
    }
    i = close + 1;
  }
  // Whatever follows the name or the closing parenthesis must be a colon and exactly one letter:
  // in "Name:L", i is 4 and the size 6. 'Y' is accepted for an argument but not for a result.
  if (i < syntax.size()) {
    if (syntax[i] != ':' || i + 2 != syntax.size()) return false;
    char r = syntax[i + 1];
    if (kLetters.find(r) == std::string::npos || r == 'Y') return false;
    declared.result = r;
  }
  *out = declared;
  return true;
}

bool ParseManifest(const std::string& json, Manifest* out, std::string* error) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "the manifest is not a JSON object";
    return false;
  }
  Manifest m;
  if (doc.contains("name") && doc["name"].is_string()) m.name = doc["name"].get<std::string>();
  if (!doc.contains("commands") || !doc["commands"].is_array()) {
    *error = "the manifest has no \"commands\" array";
    return false;
  }
  int32_t selector = 1;
  for (const auto& entry : doc["commands"]) {
    ManifestCommand declared;
    if (!entry.is_object() || !entry.contains("syntax") || !entry["syntax"].is_string() ||
        !ParseSyntax(entry["syntax"].get<std::string>(), &declared)) {
      *error = "manifest entry " + std::to_string(selector) + " has no valid \"syntax\"";
      return false;
    }
    // Hidden entries use up a selector too. Skipping them here would shift the number of each
    // command after them.
    declared.selector = selector++;
    m.commands.push_back(declared);
  }
  *out = std::move(m);
  return true;
}

std::unique_ptr<Plugin> Plugin::Load(const std::string& bundle_path, std::string* error) {
  namespace fs = std::filesystem;
  fs::path bundle(bundle_path);
  std::string stem = bundle.filename().string();
  // A path ending in a slash has an empty filename, so the folder's name is taken from its parent
  // path: "x/AddressBook.bundle/" still leads to AddressBook.so.
  if (stem.empty()) stem = bundle.parent_path().filename().string();
  if (size_t dot = stem.rfind(".bundle"); dot != std::string::npos) stem.erase(dot);
  fs::path library = bundle / "Contents" / "Linux64" / (stem + ".so");
  fs::path manifest_path = bundle / "Contents" / "Resources" / "manifest.json";

  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) {
    *error = "cannot read the plug-in manifest " + manifest_path.string();
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::unique_ptr<Plugin> plugin(new Plugin);
  if (!ParseManifest(text.str(), &plugin->manifest_, error)) {
    *error = manifest_path.string() + ": " + *error;
    return nullptr;
  }
  // RTLD_NOW makes an unresolved function fail here, where it can be reported, and not at its
  // first call.
  plugin->library_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin->library_ == nullptr) {
    // dlerror describes the latest dl failure and clears it, so it is read once, before any other
    // dl call.
    const char* why = dlerror();
    *error = "cannot load the plug-in " + library.string() + ": " + (why ? why : "unknown");
    return nullptr;
  }
  auto entry = reinterpret_cast<host::EntryPoint>(dlsym(plugin->library_, "FourDPack"));
  if (entry == nullptr) {
    *error = library.string() + " has no FourDPack entry point";
    return nullptr;
  }
  plugin->host_ = std::make_unique<host::Host>(entry);
  return plugin;
}

Plugin::~Plugin() {
  Deinit();
  // The library stays loaded: objects it made may still be referenced at exit.
}

void Plugin::Init() {
  // The flag makes repeated calls harmless and lets a later Init follow a Deinit.
  if (host_ && !initialised_) {
    host_->Init(-1);
    initialised_ = true;
  }
}

void Plugin::Deinit() {
  if (host_ && initialised_) {
    host_->Deinit();
    initialised_ = false;
  }
}

std::string DefaultBundlePath() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  fs::path dir = exe.parent_path();
  // The first candidate that has a manifest wins. For /usr/bin/abhost the last one is
  // /usr/lib/addressbook/AddressBook.bundle.
  for (const fs::path& candidate :
       {dir / "AddressBook.bundle", dir.parent_path().parent_path() / "AddressBook.bundle",
        dir.parent_path() / "lib" / "addressbook" / "AddressBook.bundle"}) {
    if (fs::exists(candidate / "Contents" / "Resources" / "manifest.json", ec)) {
      return candidate.string();
    }
  }
  return std::string();
}

}  // namespace abhost
