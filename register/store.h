// Inside the register: what the checks and listings share with the store.
#pragma once

#include "register/register.h"

#include <QSqlDatabase>
#include <QSqlRecord>

#include <string>

// The database that answers questions (the shared one when configured). false
// with *error set when it cannot be asked.
bool StoreReadable(QSqlDatabase *db, std::string *error);
// A query on db failed with why: a shared register is taken as down.
void StoreReadFailed(const QSqlDatabase &db, const std::string &why);
// The unit that holds a type, band and source ID now, "" for none.
std::string StoreHolder(QSqlDatabase &db, bool receiver, int band, int sid);
// An event read back from a row of events or outbox.
RegisterEvent EventFromRecord(const QSqlRecord &r);
bool StoreBegin(QSqlDatabase &db, std::string *error);
bool StoreCommit(QSqlDatabase &db, std::string *error);
void StoreRollback(QSqlDatabase &db);
