#pragma once

#include "rest/configdb.h"

#include <QtCore/QList>
#include <QtCore/QMetaType>

namespace tesk::rest {

// Checks "/admin/config/skip", the hash lists "skip" (entries with
// "comment" and "engines"), "blacklist" and "whitelist" (entries with
// "comment"), in that order, each a map from hash to entry:
// - more than three keys: "skip";
// - a list absent: "Missing key: <list>"; a list that is no map, a key that
//   is no MD5, SHA-1 or SHA-256 digest, an entry that is no map, lacks a
//   field, has another, holds a field of a type that does not convert to
//   its own, or a string list that repeats a text: "Invalid value: <list>";
// - a hash already in this or an earlier list, letter case aside (the skip
//   list folds hashes to lower case, so two spellings are one entry):
//   "Duplicated hash value: <hash>".
// Entries are taken in ascending hash order; the first failure is reported.
// Keeps nothing, never throws; any thread.
class SkiplistValidator : public ConfigDb::Validator
{
public:
    // The check needs nothing but the value; the store is not kept.
    explicit SkiplistValidator(ConfigDb* store);

    QString validate(const QVariantMap& value) override;

    // Checks the list under `key` of `value`, whose entries hold exactly the
    // fields, each of a type that converts to the type at its place in
    // `fieldTypes`. `seenHashes` holds the lower-cased hashes of the lists
    // checked before; those of this list are added. The refusal text, or
    // empty.
    QString validateHashMap(const QVariantMap& value, const QString& key, const QList<QString>& fieldKeys,
                            const QList<QMetaType>& fieldTypes, QList<QString>& seenHashes) const;
};

} // namespace tesk::rest
