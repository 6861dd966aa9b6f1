/*
 * Builds the XML bodies of the sync's WebDAV and CardDAV requests and turns the server's answers
 * into plain structs and strings, using libxml2 for both. Multistatus answers are streamed: a
 * reader walks the body, and each response element is expanded, copied into a DavResponse and
 * handed to a callback before the reader moves on. Error bodies are parsed as a whole document
 * instead, then searched for a precondition or a readable reason. Requests are assembled as a
 * small tree and serialized. No state outlives a call, and libxml2 objects have owners that free
 * them on every return.
 */
#include "tools/abtool/sync/dav_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace absync {

namespace {

// Elements are matched by namespace address, so it does not matter which prefix a server binds to
// it. The prefixes d and c belong only to the documents built here.
constexpr const char* kDav = "DAV:";
constexpr const char* kCardDav = "urn:ietf:params:xml:ns:carddav";

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

const char* Chars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// False for a null node, for text and comments, and for an element without a namespace, so callers
// can pass any child without checking it first.
bool Is(const xmlNode* node, const char* ns, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         std::strcmp(Chars(node->ns->href), ns) == 0 && std::strcmp(Chars(node->name), name) == 0;
}

// The short forms are what DavResponse::IsAddressBook compares with. A type in another namespace
// becomes "{namespace}name", and one in no namespace "{}name", so neither can pass for a DAV type.
std::string QualifiedName(const xmlNode* node) {
  std::string ns = node->ns && node->ns->href ? Chars(node->ns->href) : "";
  if (ns == kDav) return std::string("DAV:") + Chars(node->name);
  if (ns == kCardDav) return std::string("CARDDAV:") + Chars(node->name);
  return "{" + ns + "}" + Chars(node->name);
}

// xmlNodeGetContent joins the text of all descendants into a new buffer that the caller must
// release with xmlFree. Null content becomes an empty string.
std::string Text(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? Chars(content) : "";
  xmlFree(content);
  return text;
}

std::string Trimmed(std::string text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// "HTTP/1.1 404 Not Found" -> 404; 0 when it is no status line.
long StatusCode(const std::string& line) {
  // For "HTTP/1.1 404 Not Found" the first space is at 8, and strtol reads from "404" and stops at
  // the next blank. Text without digits there gives 0 as well.
  size_t space = line.find(' ');
  if (space == std::string::npos) return 0;
  return std::strtol(line.c_str() + space + 1, nullptr, 10);
}

// Looks at direct children only and keeps their order. An empty href element yields an empty
// string rather than being left out.
std::vector<std::string> Hrefs(const xmlNode* parent) {
  std::vector<std::string> hrefs;
  for (const xmlNode* child = parent->children; child; child = child->next) {
    if (Is(child, kDav, "href")) hrefs.push_back(Trimmed(Text(child)));
  }
  return hrefs;
}

// Called once for each successful propstat of a response, on the same DavResponse. When a property
// comes twice the later value replaces the earlier one, except resource types, which add up.
// Unknown properties are passed over.
void ReadProp(const xmlNode* prop, DavResponse* response) {
  for (const xmlNode* p = prop->children; p; p = p->next) {
    if (p->type != XML_ELEMENT_NODE) continue;
    if (Is(p, kDav, "getetag")) {
      response->etag = Trimmed(Text(p));
    } else if (Is(p, kCardDav, "address-data")) {
      // The flag tells a card sent with empty text from a card not sent at all. The text itself is
      // not trimmed, unlike the other properties, because it is the card's content.
      response->has_address_data = true;
      response->address_data = Text(p);
    } else if (Is(p, kDav, "resourcetype")) {
      for (const xmlNode* t = p->children; t; t = t->next) {
        if (t->type == XML_ELEMENT_NODE) response->resource_types.push_back(QualifiedName(t));
      }
    } else if (Is(p, kDav, "current-user-principal")) {
      response->principal = Hrefs(p);
    } else if (Is(p, kCardDav, "addressbook-home-set")) {
      response->home_set = Hrefs(p);
    } else if (Is(p, kDav, "displayname")) {
      response->display_name = Trimmed(Text(p));
    } else if (Is(p, kDav, "sync-token")) {
      response->sync_token = Trimmed(Text(p));
    }
  }
}

// One <response> element of a multistatus.
DavResponse ReadResponse(const xmlNode* node) {
  DavResponse response;
  for (const xmlNode* part = node->children; part; part = part->next) {
    if (Is(part, kDav, "href")) {
      // Several hrefs share one status in a response of that form; the first names it.
      if (response.href.empty()) response.href = Trimmed(Text(part));
    } else if (Is(part, kDav, "status")) {
      response.status = StatusCode(Trimmed(Text(part)));
    } else if (Is(part, kDav, "propstat")) {
      // Status and prop are both collected before either is used, since the loop accepts them in
      // any order.
      long status = 0;
      const xmlNode* prop = nullptr;
      for (const xmlNode* p = part->children; p; p = p->next) {
        if (Is(p, kDav, "status")) status = StatusCode(Trimmed(Text(p)));
        if (Is(p, kDav, "prop")) prop = p;
      }
      // A propstat with 404 lists properties the resource does not have, as empty elements.
      // Reading those would overwrite real values with empty ones. A propstat without a status
      // stays at 0 and is skipped too.
      if (prop && status >= 200 && status < 300) ReadProp(prop, &response);
    }
  }
  return response;
}

struct ReaderFree {
  void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderFree>;

// Parses untrusted XML: no network, no DTD loading, no entity substitution, no error
// printing; a document with a DTD is refused.
Doc ParseUntrusted(std::string_view body, std::string* error) {
  // libxml2 takes the length as an int, so a larger body has to be turned away before the cast
  // narrows its size.
  if (body.size() > static_cast<size_t>(INT32_MAX)) {
    *error = "the answer is too large";
    return nullptr;
  }
  Doc doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    *error = "the answer is not well-formed XML";
    return nullptr;
  }
  // libxml2 gives the document an internal subset for a DOCTYPE, even one that declares nothing,
  // so testing the pointers is enough.
  if (doc->intSubset || doc->extSubset) {
    *error = "the answer declares a DTD, which is refused";
    return nullptr;
  }
  return doc;
}

// A request document with the DAV and CardDAV namespaces on its root.
class Builder {
 public:
  // The document owns the root and everything added below it, so the raw pointers last as long as
  // doc_. Both namespaces are declared on the root, where every child can refer to them without
  // declaring them again.
  Builder(const char* root_ns, const char* root_name) : doc_(xmlNewDoc(BAD_CAST "1.0")) {
    root_ = xmlNewNode(nullptr, BAD_CAST root_name);
    xmlDocSetRootElement(doc_.get(), root_);
    dav_ = xmlNewNs(root_, BAD_CAST kDav, BAD_CAST "d");
    card_ = xmlNewNs(root_, BAD_CAST kCardDav, BAD_CAST "c");
    xmlSetNs(root_, std::strcmp(root_ns, kDav) == 0 ? dav_ : card_);
  }
  xmlNode* root() { return root_; }
  // A child named "DAV:name" or "CARDDAV:name", with `text` (escaped) when not null.
  xmlNode* Add(xmlNode* parent, const std::string& qualified, const std::string* text = nullptr) {
    bool card = qualified.starts_with("CARDDAV:");
    // "DAV:getetag" has its colon at 3 and leaves "getetag". Without a colon, npos + 1 wraps to 0
    // and the whole name is used, in the DAV namespace.
    std::string name = qualified.substr(qualified.find(':') + 1);
    // xmlNewTextChild escapes markup characters, which xmlNewChild would not do for an ampersand.
    // An href holding "&" therefore arrives at the server unchanged.
    return xmlNewTextChild(parent, card ? card_ : dav_, BAD_CAST name.c_str(),
                           text ? BAD_CAST text->c_str() : nullptr);
  }
  std::string Serialize() {
    xmlChar* bytes = nullptr;
    int size = 0;
    // The buffer is allocated by libxml2, so it is copied by its size and then released with
    // xmlFree.
    xmlDocDumpMemoryEnc(doc_.get(), &bytes, &size, "UTF-8");
    std::string out(Chars(bytes), static_cast<size_t>(size));
    xmlFree(bytes);
    return out;
  }

 private:
  Doc doc_;
  xmlNode* root_;
  xmlNs* dav_;
  xmlNs* card_;
};

}  // namespace

bool DavResponse::IsAddressBook() const {
  for (const std::string& type : resource_types) {
    if (type == "CARDDAV:addressbook") return true;
  }
  return false;
}

// Walks the body node by node and acts on depth: the element at depth 0 must be a DAV multistatus,
// and at depth 1 only response and sync-token count. All else is stepped through without effect.
bool ForEachResponse(std::string_view body, const std::function<void(DavResponse&&)>& each,
                     std::string* sync_token, std::string* error) {
  // Cleared first, so that an answer without a token leaves an empty string and not the caller's
  // earlier one.
  sync_token->clear();
  if (body.size() > static_cast<size_t>(INT32_MAX)) {
    *error = "the answer is too large";
    return false;
  }
  // A reader, not a document: each <response> is built, read and freed in its turn, so that
  // a listing of many cards never stands in memory as a whole tree.
  Reader reader(xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  const char* not_xml = "the answer is not well-formed XML";
  if (!reader) {
    *error = not_xml;
    return false;
  }
  xmlTextReader* r = reader.get();
  bool root = false;
  // xmlTextReaderRead gives 1 for a node, 0 at the end and a negative number on an error. The loop
  // stops on both of the latter, and the check after it tells them apart.
  int more = xmlTextReaderRead(r);
  while (more == 1) {
    int type = xmlTextReaderNodeType(r);
    // A DOCTYPE can only stand before the root element, so this return comes before any response
    // has been handed out.
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
      *error = "the answer declares a DTD, which is refused";
      return false;
    }
    if (type != XML_READER_TYPE_ELEMENT) {
      more = xmlTextReaderRead(r);
      continue;
    }
    const char* ns = Chars(xmlTextReaderConstNamespaceUri(r));
    const char* name = Chars(xmlTextReaderConstLocalName(r));
    bool dav = ns && std::strcmp(ns, kDav) == 0;
    int depth = xmlTextReaderDepth(r);
    if (depth == 0) {
      if (!dav || std::strcmp(name, "multistatus") != 0) {
        *error = "the answer is not a WebDAV multistatus";
        return false;
      }
      root = true;
    } else if (depth == 1 && dav &&
               (std::strcmp(name, "response") == 0 || std::strcmp(name, "sync-token") == 0)) {
      // Expand reads the rest of this element into a subtree that the reader owns. It is valid
      // only until the reader moves, so everything needed is copied into strings before the call
      // to xmlTextReaderNext.
      const xmlNode* node = xmlTextReaderExpand(r);
      if (!node) {
        *error = not_xml;
        return false;
      }
      if (Is(node, kDav, "sync-token")) {
        *sync_token = Trimmed(Text(node));
      } else {
        DavResponse response = ReadResponse(node);
        // A response without an href names no resource, so the caller never sees it.
        if (!response.href.empty()) each(std::move(response));
      }
      more = xmlTextReaderNext(r);  // past the element, which the reader then frees
      // The reader already stands on the following node here. Falling through to the read at the
      // end of the loop would skip that node, for example the next response when no whitespace
      // separates them.
      continue;
    }
    more = xmlTextReaderRead(r);
  }
  // A body cut off in the middle ends here with a negative result even though earlier responses
  // were already delivered, so the caller must wait for true before treating a listing as
  // complete.
  if (more < 0 || !root) {
    *error = not_xml;
    return false;
  }
  return true;
}

// Collects the streamed responses into `out`, which is reset first. After a failure it may still
// hold those read before the error.
bool ParseMultistatus(std::string_view body, Multistatus* out, std::string* error) {
  *out = Multistatus();
  std::vector<DavResponse>& responses = out->responses;
  return ForEachResponse(
      body, [&responses](DavResponse&& response) { responses.push_back(std::move(response)); },
      &out->sync_token, error);
}

// A body that does not parse is simply not a DAV error, so the parser's message is dropped. Only
// direct children of the root are compared.
bool IsDavError(std::string_view body, std::string_view name) {
  std::string error;
  Doc doc = ParseUntrusted(body, &error);
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!Is(root, kDav, "error")) return false;
  // Is() compares with strcmp, which needs a terminated string, and a string_view does not promise
  // one.
  std::string wanted(name);
  for (const xmlNode* child = root->children; child; child = child->next) {
    if (Is(child, kDav, wanted.c_str())) return true;
  }
  return false;
}

namespace {

// `text` on one short line: runs of blanks and control characters as one space, at most
// kMaxReason bytes (cut on a character's boundary).
std::string OneShortLine(std::string_view text) {
  constexpr size_t kMaxReason = 160;
  std::string line;
  bool blank = false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      // A blank is only remembered here and written before the next visible byte. Leading and
      // trailing blanks thus vanish, and "bad\r\n  card" becomes "bad card".
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  if (line.size() > kMaxReason) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If one spans bytes 159 to 161, the
    // cut moves from 160 back to 159 and drops it whole. The dots come on top, so the result can
    // reach 163 bytes.
    size_t cut = kMaxReason;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
    line.resize(cut);
    line += "...";
  }
  return line;
}

}  // namespace

std::string ServerReason(std::string_view body, std::string_view content_type) {
  if (content_type.starts_with("text/plain")) return OneShortLine(body);
  std::string error;
  Doc doc = ParseUntrusted(body, &error);
  if (!doc) return "";
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!Is(root, kDav, "error")) return "";
  std::string precondition, text, description;
  for (const xmlNode* child = root->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || !child->ns || !child->ns->href) continue;
    std::string ns = Chars(child->ns->href);
    std::string name = Chars(child->name);
    // "message" is accepted in any namespace, since servers put their own text in elements of
    // their own. The first non-empty description is used.
    if (Is(child, kDav, "responsedescription") || name == "message") {
      if (description.empty()) description = OneShortLine(Text(child));
    } else if (precondition.empty() && (ns == kDav || ns == kCardDav)) {
      precondition = OneShortLine(name);
      text = OneShortLine(Text(child));
    }
  }
  // The description only stands in when the precondition element has no text. "valid-address-data"
  // with the text "no FN" gives "valid-address-data (no FN)", and without any text the name alone.
  if (text.empty()) text = description;
  if (precondition.empty()) return text;
  return text.empty() ? precondition : precondition + " (" + text + ")";
}

std::string PropfindBody(const std::vector<std::string>& properties) {
  Builder builder(kDav, "propfind");
  xmlNode* prop = builder.Add(builder.root(), "DAV:prop");
  for (const std::string& property : properties) builder.Add(prop, property);
  return builder.Serialize();
}

// The token element is written even when the token is empty, which is how RFC 6578 asks for an
// initial sync. Token, level and prop follow the order of its element definition.
std::string SyncCollectionBody(const std::string& token) {
  Builder builder(kDav, "sync-collection");
  builder.Add(builder.root(), "DAV:sync-token", &token);
  std::string level = "1";
  builder.Add(builder.root(), "DAV:sync-level", &level);
  xmlNode* prop = builder.Add(builder.root(), "DAV:prop");
  builder.Add(prop, "DAV:getetag");
  return builder.Serialize();
}

// The hrefs go out as given, with XML escaping only. Percent-encoding is neither added nor
// removed, so they stay in the form the server used.
std::string MultigetBody(const std::vector<std::string>& hrefs) {
  Builder builder(kCardDav, "addressbook-multiget");
  xmlNode* prop = builder.Add(builder.root(), "DAV:prop");
  builder.Add(prop, "DAV:getetag");
  builder.Add(prop, "CARDDAV:address-data");
  for (const std::string& href : hrefs) builder.Add(builder.root(), "DAV:href", &href);
  return builder.Serialize();
}

}  // namespace absync
