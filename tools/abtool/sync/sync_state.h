// What the sync remembers between rounds, in an SQLite file of its own beside the book
// (the book's path with ".sync" added), mode 0600:
//   meta(key, value)   'collection': the address book's address; 'user': the login it was
//                      paired with (empty: not known, a state of an older build); 'token': the
//                      server's sync token; 'seq': the book's save counter up to which local
//                      changes went out; 'sent:' and a record's identifier: the card about to be
//                      sent for it, until the server's answer is committed (see Sent); 'received:'
//                      and a record's identifier: the server's card about to be taken into the book
//                      (see Received); 'copy:' and an href: another card of a record's
//                      UID on the server, not the one followed (see Copies)
//                      'synced_at', 'compared_at': when the last complete round ended, and
//                      when the last one that compared every card ended (seconds since 2001);
//                      'auth': the authentication scheme the server asked for, with its
//                      origin (HttpClient::LearntScheme; never a secret)
//                      'book': the book's save counter, count of records and identifiers
//                      of its first and last records when the last complete round ended
//                      (see book_stamp)
//   gone(uid PRIMARY KEY, at)
//                      the records deleted on either side since they were synced (a book
//                      restored from a backup that holds one again does not bring it back)
//   cards(uid PRIMARY KEY, card_uid, href UNIQUE, etag, base, raw)
//                      one row a record known on both sides: its card's UID and place on the
//                      server, the ETag last seen there, its card as last synced (the base
//                      of the next three-way merge), and the server's card as it came (or as
//                      we last sent it): the version and lines a card sent back keeps; an index of
//                      the rows whose ETag is kUnconfirmedEtag
// The rows of cards and gone are read as a round asks for them, by their keys (a round with
// nothing to do reads only those the server's changes and the book's name); the meta rows
// are read whole on opening. What a round reads comes from one state of the file between
// its commits.
//
// Why beside the book and not in it: the book's schema, which 4D, abhost and older builds
// read, stays as it is, and the state belongs to one pair of book and address book. The two
// files are not written in one transaction; instead each step leaves a state from which the
// next round completes the work (see syncer.cc): the token and the counter move only after
// what they cover is saved in the book and on the server, every write to the server carries
// an ETag precondition, and new cards go to a place named by their UID, so that a round
// repeated after a crash merges to the same result and makes no second card.
// Every change is one transaction (WAL, synchronous=FULL). The file's schema version is its
// PRAGMA user_version; a newer one than this build's is refused.
#ifndef TOOLS_ABTOOL_SYNC_SYNC_STATE_H_
#define TOOLS_ABTOOL_SYNC_SYNC_STATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/abtool/sync/collection.h"

struct sqlite3;

namespace absync {

// The ETag of a card sent and not seen on the server since (never a real ETag: those are
// quoted).
inline constexpr char kUnconfirmedEtag[] = "unconfirmed";

struct CardState {
  std::string uid;  // the record's unique identifier
  std::string card_uid;
  std::string href;
  std::string etag;
  std::string base;
  // The server's card as its bytes came (or the card we last sent there), whose version and
  // lines a card sent back keeps where it did not change; empty when not known (a row of an
  // older state, or a card of ours). Put with none keeps the row's.
  std::string raw = {};
};

class SyncState {
 public:
  // Opens (or makes) the state file at `path`. Null, with `error`, when it cannot.
  static std::unique_ptr<SyncState> Open(const std::string& path, std::string* error);
  // A state of a first sync that is never written (a dry run without a state file).
  static std::unique_ptr<SyncState> Empty();
  ~SyncState();

  const std::string& collection() const { return collection_; }
  // The login the book was paired with its address book under; empty when not known (a
  // state written before it was kept).
  const std::string& user() const { return user_; }
  const std::string& token() const { return token_; }
  int64_t seq() const { return seq_; }
  double synced_at() const { return synced_at_; }
  double compared_at() const { return compared_at_; }
  // The server's authentication scheme and its origin, as HttpClient::LearntScheme gives
  // it; empty when not known.
  const std::string& auth() const { return auth_; }
  // The book's save counter, its count of records and the identifiers of its first and last
  // records as the last complete round left them ("COUNTER RECORDS FIRST LAST"; empty when
  // not known): the same again says the book is the one last synced, unchanged since.
  const std::string& book_stamp() const { return book_stamp_; }
  // True when the record `uid` was deleted (on either side) after it was synced.
  bool IsGone(const std::string& uid) const;
  // Every row: the whole table is read the first time (a round that compares every card).
  const std::map<std::string, CardState>& cards() const;
  // How many times every row was read from the file (by cards()): what a round with nothing
  // to do never needs.
  int whole_reads() const { return whole_reads_; }
  // The number of rows, without reading them.
  size_t CardCount() const;
  // The rows whose ETag is kUnconfirmedEtag.
  std::vector<CardState> Unconfirmed() const;
  // The row of a record, or of a place on the server; null when none. Valid until the row
  // is put or removed.
  const CardState* ByUid(const std::string& uid) const;
  const CardState* ByHref(const std::string& href) const;

  // The changes below are kept in memory until Commit writes them in one transaction.
  void SetCollection(const std::string& collection) { collection_ = collection; }
  void SetUser(const std::string& user) { user_ = user; }
  void SetToken(const std::string& token) { token_ = token; }
  void SetSeq(int64_t seq) { seq_ = seq; }
  void SetSyncedAt(double at) { synced_at_ = at; }
  void SetComparedAt(double at) { compared_at_ = at; }
  void SetAuth(const std::string& auth) { auth_ = auth; }
  void SetBookStamp(const std::string& stamp) { book_stamp_ = stamp; }
  void NoteGone(const std::string& uid);
  // Put and Remove also forget the record's cards being sent and received.
  void Put(CardState card);
  void Remove(const std::string& uid);
  // The card (in the form of CardState::base) last noted as about to be sent for the record
  // `uid` and not settled since, or null. A kill after the server took it and before its
  // answer was committed leaves it here: the next round, meeting that card on the server,
  // knows it for its own and merges against it rather than against the older base.
  const std::string* Sent(const std::string& uid) const;
  void SetSent(const std::string& uid, const std::string& card);
  // The server's card (in the form of CardState::base) noted, before the book's save, as
  // being taken into the record `uid`, and not settled since; or null. A kill after the
  // book's save and before the round's commit leaves it here: the next round counts the
  // values the record holds of it as the server's, not as changes here.
  const std::string* Received(const std::string& uid) const;
  void SetReceived(const std::string& uid, const std::string& card);
  // Forgets every card noted as received.
  void ClearReceived();
  // Other cards on the server with the UID of the record `uid`, besides the one its row
  // follows (a server may keep two): followed instead when that one goes, deleted with it
  // when the record is deleted here.
  std::vector<CardRef> Copies(const std::string& uid) const;
  bool IsCopy(const std::string& href) const { return copies_.count(href) != 0; }
  void NoteCopy(const std::string& href, const std::string& uid, const std::string& etag);
  void ForgetCopy(const std::string& href);
  // The line saying why a row could not be read since the last commit (the file damaged, or
  // not readable); empty when every read went. What a round did after such a read is not
  // to be kept, nor said as done.
  const std::string& read_error() const { return read_error_; }
  // Writes what changed since the last commit; false (and `error`) when it could not, in
  // which case the file holds what it held before. Also false when a row could not be read
  // since the last commit (what the round did with it is not to be kept).
  bool Commit(std::string* error);
  // Forgets every row (a first sync again, after the collection changed).
  void Clear();

 private:
  SyncState() = default;
  bool Load(std::string* error);
  // Reads every row of cards and gone not read yet (false: the file could not be read).
  bool LoadAll() const;
  // Notes that a read of the file failed, with SQLite's reason, for read_error and Commit.
  void ReadFailed() const;
  // The row read from the file into the maps below (`row` true) unless this round changed
  // it; for ByUid and ByHref.
  const CardState* Cache(CardState card) const;
  const CardState* ReadRow(const char* sql, const std::string& key) const;
  // Whether the file's table `cards` holds a row of `uid`.
  bool StoredRow(const std::string& uid) const;
  // Makes the tables (or checks those there): false, with `error` when it says why.
  bool MakeSchema(const std::string& path, std::string* error);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::string collection_, user_, token_, auth_;
  int64_t seq_ = 0;
  double synced_at_ = 0, compared_at_ = 0;
  std::string book_stamp_;
  // The rows read or changed this round (all of them once all_loaded_).
  mutable bool all_loaded_ = false;
  mutable int whole_reads_ = 0;
  mutable bool read_failed_ = false;
  mutable std::string read_error_;
  mutable std::set<std::string> gone_;
  std::map<std::string, bool> gone_dirty_;  // uid -> noted (false: forgotten)
  mutable std::map<std::string, CardState> by_uid_;
  mutable std::map<std::string, std::string> uid_by_href_;
  std::map<std::string, bool> dirty_;  // uid -> present (false: removed)
  std::map<std::string, std::string> sent_;
  std::map<std::string, bool> sent_dirty_;  // uid -> present (false: forgotten)
  std::map<std::string, std::pair<std::string, std::string>> copies_;  // href -> uid, etag
  std::map<std::string, bool> copies_dirty_;
  std::map<std::string, std::string> received_;
  std::map<std::string, bool> received_dirty_;
  bool cleared_ = false;
};

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_SYNC_STATE_H_
