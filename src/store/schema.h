// The three base scripts that make schemas 1 to 3 of the metadata database.
//
// SQLite keeps each CREATE statement's text in sqlite_master, so these texts
// are part of every database file: they must not change by a byte. Each runs
// as one batch.
#ifndef TOLVO_STORE_SCHEMA_H_
#define TOLVO_STORE_SCHEMA_H_

namespace tolvo::store {

// Schema 0 to 1: folders, their objects, entries, revisions, journal and
// conflicts.
inline constexpr char kBaseScript1[] =
    "\n"
    "CREATE TABLE namespaces (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, head INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE objects (\n"
    "    ns INTEGER NOT NULL, id BLOB NOT NULL, kind TEXT NOT NULL, head BLOB NOT NULL,\n"
    "    PRIMARY KEY (ns, id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE entries (\n"
    "    ns INTEGER NOT NULL, parent BLOB NOT NULL, name BLOB NOT NULL, object BLOB NOT NULL,\n"
    "    PRIMARY KEY (ns, parent, name)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX entries_object ON entries (ns, object);\n"
    "CREATE TABLE revisions (\n"
    "    ns INTEGER NOT NULL, id BLOB NOT NULL, object BLOB NOT NULL, base BLOB, seq INTEGER NOT NULL, body TEXT NOT NULL,\n"
    "    PRIMARY KEY (ns, id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX revisions_object ON revisions (ns, object, seq);\n"
    "CREATE TABLE journal (\n"
    "    ns INTEGER NOT NULL, seq INTEGER NOT NULL, op_id BLOB NOT NULL, device BLOB NOT NULL,\n"
    "    device_name TEXT NOT NULL, time INTEGER NOT NULL, ops TEXT NOT NULL,\n"
    "    PRIMARY KEY (ns, seq)\n"
    ") WITHOUT ROWID;\n"
    "CREATE UNIQUE INDEX journal_op ON journal (ns, op_id);\n"
    "CREATE TABLE conflicts (\n"
    "    ns INTEGER NOT NULL, seq INTEGER NOT NULL, copy BLOB NOT NULL, object BLOB NOT NULL, competing BLOB NOT NULL,\n"
    "    PRIMARY KEY (ns, seq, copy)\n"
    ") WITHOUT ROWID;\n";

// Schema 1 to 2: users, tokens and grants, and the committing user in the
// journal.
inline constexpr char kBaseScript2[] =
    "\n"
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, created INTEGER NOT NULL);\n"
    "CREATE TABLE tokens (\n"
    "    hash BLOB PRIMARY KEY, user INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,\n"
    "    label TEXT NOT NULL, created INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX tokens_user ON tokens (user);\n"
    "CREATE TABLE grants (\n"
    "    ns INTEGER NOT NULL REFERENCES namespaces (id), user INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,\n"
    "    access TEXT NOT NULL,\n"
    "    PRIMARY KEY (ns, user)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX grants_user ON grants (user);\n"
    "ALTER TABLE journal ADD COLUMN user TEXT;\n";

// Schema 2 to 3: shares and public links.
inline constexpr char kBaseScript3[] =
    "\n"
    "CREATE TABLE shares (\n"
    "    id BLOB PRIMARY KEY, ns INTEGER NOT NULL REFERENCES namespaces (id), object BLOB NOT NULL,\n"
    "    recipient INTEGER REFERENCES users (id) ON DELETE CASCADE, link TEXT UNIQUE,\n"
    "    access TEXT NOT NULL,\n"
    "    creator INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,\n"
    "    created INTEGER NOT NULL, expires INTEGER,\n"
    "    CHECK ((recipient IS NULL) <> (link IS NULL))\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX shares_object ON shares (ns, object);\n"
    "CREATE INDEX shares_recipient ON shares (recipient);\n";

// The schema this binary writes.
inline constexpr int kCurrentSchema = 5;

}  // namespace tolvo::store

#endif  // TOLVO_STORE_SCHEMA_H_
