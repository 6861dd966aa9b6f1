// The XML of WebDAV and CardDAV, through libxml2: the bodies of the requests the sync sends
// and the multistatus answers it reads.
//
// Answers are untrusted. They are parsed with no network access, no DTD loading and no
// entity substitution; a document that declares a DTD at all is refused (no DAV answer
// needs one), so that no entity of the server's making is ever expanded.
#ifndef TOOLS_ABTOOL_SYNC_DAV_XML_H_
#define TOOLS_ABTOOL_SYNC_DAV_XML_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace absync {

// One <response> of a multistatus: the properties that came with a 200 propstat.
struct DavResponse {
  std::string href;  // as sent (percent-encoded)
  long status = 0;   // the <status> of the response itself (404 of a deletion), else 0
  std::string etag;  // DAV:getetag, quotes included
  bool has_address_data = false;
  std::string address_data;                 // CARDDAV:address-data, the card's text
  std::vector<std::string> resource_types;  // "DAV:collection", "CARDDAV:addressbook", ...
  std::vector<std::string> principal;       // DAV:current-user-principal hrefs
  std::vector<std::string> home_set;        // CARDDAV:addressbook-home-set hrefs
  std::string display_name;
  std::string sync_token;  // DAV:sync-token as a property of the resource
  bool IsAddressBook() const;
};

struct Multistatus {
  std::vector<DavResponse> responses;
  std::string sync_token;  // the top-level DAV:sync-token of a sync-collection answer
};

// Parses a 207 body. False (and `error`) when it is not well-formed XML, declares a DTD, or
// is not a DAV:multistatus.
bool ParseMultistatus(std::string_view body, Multistatus* out, std::string* error);
// The same, with each response handed to `each` as it is read instead of kept (a listing of
// many cards is never held whole), and the top-level sync token in `sync_token`. On failure
// `each` may have seen some of the responses.
bool ForEachResponse(std::string_view body, const std::function<void(DavResponse&&)>& each,
                     std::string* sync_token, std::string* error);

// True when `body` is a DAV:error naming the precondition `name` in the DAV namespace
// ("valid-sync-token").
bool IsDavError(std::string_view body, std::string_view name);

// The server's reason in a DAV:error body, on one short line without control characters:
// its precondition element (RFC 4918 16: "valid-address-data", "no-uid-conflict") and that
// element's text, "name (text)", the text of a responsedescription or message standing in
// for none; for a text/plain body, its text. Empty when `body` is neither.
std::string ServerReason(std::string_view body, std::string_view content_type);

// Request bodies.
// A PROPFIND for the given properties, each "DAV:name" or "CARDDAV:name".
std::string PropfindBody(const std::vector<std::string>& properties);
// A sync-collection REPORT (level 1) from `token` (empty: the first), asking for ETags.
std::string SyncCollectionBody(const std::string& token);
// An addressbook-multiget REPORT of `hrefs`, asking for ETags and card data.
std::string MultigetBody(const std::vector<std::string>& hrefs);

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_DAV_XML_H_
