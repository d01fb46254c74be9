#pragma once

#include "core/configpackage/configpackage.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::rest {
class ConfigDb;
}

namespace tesk::core {

// Writes the configuration export package and streams it to the client as
// the download "settings_export_package.zip" in pieces of at most 1 MiB, each
// with the whole archive's size; or, with "is_json" true, leaves the package
// object under the variable "bkJSON" names and writes and sends nothing.
//
// The package sent carries the accounts' credentials (password hashes and
// API-key digests) and the entity features' secret only when "rights" (a
// reference: the caller's rights) hold "users" write; the picture left in
// the context always does, for it never leaves the core.
//
// Options: "setting" (a reference: the selection document as JSON text;
// absent, unreadable or not JSON selects everything), "is_json" and "bkJSON"
// (literals), "errorMessage" (the variable for the refusal's text) and
// "password" (a reference, logged masked; also needed in the context mode).
// Without a password it sets "_errorCode" 400 and "Password is missing" and
// fails. A table whose rows cannot be read fails the export: a package
// missing rows would empty that table on the server that imports it. So does
// a link to a row not exported (WARNING 4639, its text under "errorMessage"),
// which the import would turn into a link to another row. Every
// other failure fails too and leaves the reply to the workflow.
//
// The work folder is "imex/export_<ms since the epoch>_<random>" in the data
// directory, made 0700 and exclusively, its files 0600 (the settings
// document holds the shared secrets in clear); it is removed at the end of
// every run that made it. The entries are encrypted with the password's
// UTF-8 bytes by the ZIP format's traditional encryption, which every reader
// of the format understands; as that gives way without the password, the
// secrets inside are sealed once more under a key derived from it
// (configpackage/packagesecrets.h). Logs under "core.workflow" (4507 to 4518); the
// password and the secrets never reach a log line. Runs on its workflow's
// thread; the schema configuration store exports on its own.
class ExporterBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ExporterBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("Exporter"); }
    bool run() override;

    // One settings record: "name", "key" and the object stored at
    // "/admin/config/<key>" as "value", with the path's shared secret as
    // "sec_key" when the package carries it.
    QVariantMap exportConfig(const QString& key, const QString& name);
    // {"key": name, "value": the secret's text, empty when it cannot be read}.
    QVariantMap exportSecKey(const QString& name, QString& error);
    // The table object of the table, its links written as the positions of
    // the rows of the tables exported before it in this run; false, with
    // error set, when its rows cannot be read or a link names a row not
    // exported (then also under "errorMessage").
    bool exportTable(const configpackage::PackageTable& table, QVariantMap& object, QString& error);
    // {"name", "parent_id": "/admin/config", "values": the records}.
    static QVariantMap buildExportConfigData(const QString& name, const QVariantList& records);
    // Packs the files, in order, into the archive as entries of their bare
    // names encrypted with the password. On failure the archive file is
    // deleted, the cause logged, and false returned.
    static bool addToArchive(const QStringList& files, const QString& archivePath, const QString& password);

private:
    // The package object of the selection; false when a table failed.
    bool buildPackage(const configpackage::Selection& selection, QVariantMap& package);
    // Writes, packs and streams the package; false on any failure, after
    // which no work folder is left.
    bool sendPackage(const QVariantMap& package, bool workflowConfiguration);

    rest::ConfigDb* m_configDb = nullptr;
    // The positions of the rows exported so far in this run.
    configpackage::RowNumbering m_numbering;
    QString m_password;
};

} // namespace tesk::core
