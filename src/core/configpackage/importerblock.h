#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::rest {
class ConfigDb;
}

namespace tesk::core {

// Imports a configuration export package: the request body (streamed to
// disk chunk by chunk) or the file "filepath" names, unpacked with the
// password into a private folder "imex/import_<ms>_<random>" that every run
// removes before it ends. The parts the selection ("setting") keeps are
// applied in the order settings groups, users, external scanners, external
// actions, schema configuration; when one fails, every selected part is
// re-applied from "bkJSON" (the export block's picture of the configuration
// before the import) and the failure is left under the variable
// "errorMessage" names, with "_errorCode" 400 where the caller is to blame.
// A body that is no archive but a non-empty JSON object is imported as a
// bare schema configuration.
//
// A package names only the exported tables and columns, the settings paths
// of the export's groups and the users' shared secret "setup_info_key";
// anything else fails its step before that part is written. Imported
// external items get the hash of their own command. The backup option is
// logged masked. Runs on its workflow's thread.
//
// Each document entry may hold at most DOCUMENT_SIZE_LIMIT bytes (400
// otherwise, before it is parsed); the sealed secrets open with the
// password (400 when one does not). Before anything is written the parts
// are weighed against "rights" (a reference: the importing user's rights;
// none holds nothing) as configpackage/importrights.h says, unless
// "installation" (a literal) is true for the installation's own import: a
// refused part sets "_errorCode" 403 and fails the whole import. Every
// account the import adds, changes or removes is written to the audit log
// as "user"'s change.
class ImporterBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ImporterBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("Importer"); }
    bool run() override;

    // Unpacks every entry of the archive (only the two document names, in
    // any letter case) into the folder, as mode 0600 files, and deletes the
    // archive; false with error set when the archive cannot be read, an
    // entry has another name or cannot be decrypted. Entries unpacked before
    // a failure stay in the folder.
    static bool extractArchive(const QString& archivePath, const QString& folder, const QString& password,
                               QString& error);
    // The whole file as UTF-8 text; false, content untouched, when it cannot
    // be opened.
    static bool readingFileContent(const QString& path, QString& content);

    // Writes every item of every group (groups in key order) through the
    // store, the item's secret first; stops at the first failure with error
    // set, leaving the earlier writes. Each path about to be written is
    // appended to changedPaths.
    bool importConfig(rest::ConfigDb* configDb, const QVariantMap& settings, QStringList& changedPaths,
                      QString& error);
    // Stores the secret; false with "Can not set secret to database".
    static bool updateSecKey(rest::ConfigDb* configDb, const QString& key, const QString& value, QString& error);
    // Replaces the table's rows by the object's, in numeric row order; every
    // row is tried, and error holds the last failure. False when anything
    // failed.
    static bool updateTable(rest::ConfigDb* configDb, const QVariantMap& table, QString& error);
    // Stores the users' shared secret and the directories' order, then
    // replaces directories, roles, users and user roles, stopping at the
    // first table that fails.
    static bool updateUser(rest::ConfigDb* configDb, const QVariantMap& users, QString& error);

private:
    // Writes each account the import added, changed or removed to the
    // audit log, as the importing user's.
    void auditAccounts(rest::ConfigDb* configDb, const QVariantMap& before, const QVariantMap& after) const;

    QString m_user;
};

namespace internal {

// {"err": message}.
QVariantMap generateError(const QString& message);
// Appends the rows to ordered in ascending numeric order of their keys (a
// key that is no 32-bit unsigned number counts as 0).
void reOrderMap(const QVariantMap& rows, QList<QVariantMap>& ordered);

} // namespace internal

} // namespace tesk::core
