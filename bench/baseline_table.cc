/*
 * Writes generated persons into one wide SQLite table, a column for each field, as the plain
 * counterpart of the address book. A BaselineWriter starts from an empty file with two prepared
 * inserts and an open transaction; Add then binds and steps one row per person plus one per group
 * membership, and Finish adds the group names, commits, indexes and closes. Every SQLite error on
 * the way to a finished file that the code tests ends the process, so callers get no error codes.
 */
#include "bench/baseline_table.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace bench {
namespace {

// The null test covers sqlite3_open_v2 failing to allocate even a handle; other failed opens still
// give one that carries the message.
[[noreturn]] void Die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "baseline: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
  std::exit(2);
}

// The first match wins: the table has one column per label, so of two home emails only the first
// is stored. The pointer leads into `entries`, and null means no entry has the label.
const LabelledText* Find(const std::vector<LabelledText>& entries, Label label) {
  for (const LabelledText& e : entries) {
    if (e.label == label) return &e;
  }
  return nullptr;
}

const PostalAddress* FindAddress(const std::vector<PostalAddress>& entries, Label label) {
  for (const PostalAddress& a : entries) {
    if (a.label == label) return &a;
  }
  return nullptr;
}

// SQLITE_STATIC makes SQLite keep the pointer and not a copy, so `text` has to stay alive and
// unchanged until the statement has been stepped. An empty string is stored as NULL, the same as a
// missing field.
void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  if (text.empty()) {
    sqlite3_bind_null(stmt, index);
  } else {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
}

}  // namespace

const char* const kBaselineSchema =
    "CREATE TABLE persons ("
    " id INTEGER PRIMARY KEY,"
    " first TEXT, last TEXT COLLATE NOCASE, org TEXT, job_title TEXT, home_page TEXT,"
    " note TEXT, email_home TEXT, email_work TEXT,"
    " phone_home TEXT, phone_work TEXT, phone_mobile TEXT,"
    " home_street TEXT, home_city TEXT, home_state TEXT, home_zip TEXT, home_country TEXT,"
    " work_street TEXT, work_city TEXT, work_state TEXT, work_zip TEXT, work_country TEXT,"
    " handles TEXT, birthday TEXT, photo BLOB);"
    "CREATE TABLE groups (id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE group_members (group_id INTEGER, person_id INTEGER);";

sqlite3* OpenBaseline(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) Die(db, path.c_str());
  // WAL mode is recorded in the file, but synchronous belongs to the connection, so it has to be
  // set at every open.
  Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) Die(db, sql);
  return stmt;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(db, sql);
}

BaselineWriter::BaselineWriter(const std::string& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
  db_ = OpenBaseline(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  Exec(db_, kBaselineSchema);
  insert_ = Prepare(db_,
                    "INSERT INTO persons VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11,"
                    " ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25)");
  member_ = Prepare(db_, "INSERT INTO group_members VALUES (?1, ?2)");
  Exec(db_, "BEGIN");
}

// Finish sets db_ to null, so a writer finished by hand is not finished twice.
BaselineWriter::~BaselineWriter() {
  if (db_ != nullptr) Finish();
}

void BaselineWriter::Add(const Person& p) {
  ++rows_;
  std::string handles, birthday;
  static const char* const kServices[] = {"AIM", "MSN", "ICQ", "Yahoo", "Jabber"};
  for (const Handle& h : p.handles) {
    if (!handles.empty()) handles += "\n";
    // The enum's number is the index, so the names must stand in the order of Messenger. One
    // handle per line, for example "AIM:home:ann" and then "Jabber:work:ann".
    handles += std::string(kServices[static_cast<int>(h.service)]) +
               (h.label == Label::kHome ? ":home:" : ":work:") + h.value;
  }
  // Year 0 means no birthday, which leaves the string empty and the column NULL. Zero padding
  // gives 1984, 3, 7 as "1984-03-07", so text order is date order.
  if (p.birth_year != 0) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", p.birth_year, p.birth_month, p.birth_day);
    birthday = date;
  }
  // sqlite3_reset keeps old bindings, so each of the 25 parameters is bound again for every
  // person, with null where there is no value.
  sqlite3_bind_int64(insert_, 1, rows_);
  BindText(insert_, 2, p.first);
  BindText(insert_, 3, p.last);
  BindText(insert_, 4, p.organization);
  BindText(insert_, 5, p.job_title);
  BindText(insert_, 6, p.home_page);
  BindText(insert_, 7, p.note);
  const std::string kNone;
  const LabelledText* e = Find(p.emails, Label::kHome);
  BindText(insert_, 8, e ? e->value : kNone);
  e = Find(p.emails, Label::kWork);
  BindText(insert_, 9, e ? e->value : kNone);
  // Phones take parameters 10 to 12, the home address 13 to 17 and the work address 18 to 22; the
  // label order of both loops must match the schema.
  int column = 10;
  for (Label label : {Label::kHome, Label::kWork, Label::kMobile}) {
    const LabelledText* t = Find(p.phones, label);
    BindText(insert_, column++, t ? t->value : kNone);
  }
  for (Label label : {Label::kHome, Label::kWork}) {
    const PostalAddress* a = FindAddress(p.addresses, label);
    BindText(insert_, column++, a ? a->street : kNone);
    BindText(insert_, column++, a ? a->city : kNone);
    BindText(insert_, column++, a ? a->state : kNone);
    BindText(insert_, column++, a ? a->zip : kNone);
    BindText(insert_, column++, a ? a->country : kNone);
  }
  BindText(insert_, 23, handles);
  BindText(insert_, 24, birthday);
  if (p.photo.empty()) {
    sqlite3_bind_null(insert_, 25);
  } else {
    sqlite3_bind_blob(insert_, 25, p.photo.data(), static_cast<int>(p.photo.size()), SQLITE_STATIC);
  }
  if (sqlite3_step(insert_) != SQLITE_DONE) Die(db_, "insert");
  sqlite3_reset(insert_);
  for (int g : p.groups) {
    // Group indexes start at 0 and row ids at 1, so group 0 is id 1 here and in Finish.
    sqlite3_bind_int(member_, 1, g + 1);
    sqlite3_bind_int64(member_, 2, rows_);
    if (sqlite3_step(member_) != SQLITE_DONE) Die(db_, "member");
    sqlite3_reset(member_);
  }
  // Comes after the member rows, so a person and its memberships are committed together. A new
  // transaction is opened at once, so Finish has one to commit even after exactly 50000 rows.
  if (rows_ % 50000 == 0) Exec(db_, "COMMIT; BEGIN");
}

void BaselineWriter::Finish() {
  sqlite3_stmt* group = Prepare(db_, "INSERT INTO groups VALUES (?1, ?2)");
  for (int g = 0; g < kGroupCount; ++g) {
    std::string name = GroupName(g);
    sqlite3_bind_int(group, 1, g + 1);
    BindText(group, 2, name);
    if (sqlite3_step(group) != SQLITE_DONE) Die(db_, "group");
    sqlite3_reset(group);
  }
  sqlite3_finalize(group);
  // Statements must be finalized before the close, since sqlite3_close refuses a connection that
  // still has some.
  sqlite3_finalize(insert_);
  sqlite3_finalize(member_);
  // The column is NOCASE, so the index is too.
  Exec(db_, "COMMIT; CREATE INDEX persons_last ON persons(last);");
  // Moves the WAL's pages into the database file and cuts the WAL to zero bytes, so the main file
  // holds everything.
  Exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db_);
  db_ = nullptr;
}

}  // namespace bench
