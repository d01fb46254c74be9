/*
 * Gives the Postgres tests a way into the private state of PostgresService and a temporary
 * credential folder to run it against. The access class sets or reads members that the start-up
 * would otherwise fill. The fixture writes an ini file pointing at its own folder, loads it, and
 * hands that loader to the services it builds; the helpers then read and write the data files at
 * the paths the loader reports, encrypted under the key file found there. A typical test stores a
 * record with writeData(), lets a service work on it and compares the result through readData().
 */
#pragma once

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresservice.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/dataencrypter.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tesk::core {

// What the start-up would have loaded into a service, for the operations
// that work on the in-memory record.
class PostgresServiceTestAccess
{
public:
    // Returns a reference to the live record, so a test can change single fields in place; the
    // same holds for dbName() and serviceCommand() below.
    static DB_CREDENTIAL& credential(PostgresService& service) { return service.credential; }
    static void setPrintToConsole(PostgresService& service, bool print) { service.printToConsole = print; }
    static QString& dbName(PostgresService& service) { return service.dbName; }
    static QString& serviceCommand(PostgresService& service) { return service.serviceCommand; }
    static QString privateUser(const PostgresService& service) { return service.privateUser; }
    static bool startedByService(const PostgresService& service) { return service.startedByService; }
    // The folders init() derives from the configuration.
    static void setPaths(PostgresService& service, const QString& postgresDir, const QString& dataPath)
    {
        // The order counts, as each path is built from the one before: a postgresDir of /opt/pg
        // gives /opt/pg/bin, then /opt/pg/bin/pg_ctl and /opt/pg/bin/initdb. pgDataPath is
        // independent of them and is taken as given.
        service.postgresDir = QDir(postgresDir);
        service.binDir = QDir(service.postgresDir.filePath(QStringLiteral("bin")));
        service.pgCtlPath = service.binDir.absoluteFilePath(QStringLiteral("pg_ctl"));
        service.initdbPath = service.binDir.absoluteFilePath(QStringLiteral("initdb"));
        service.pgDataPath = dataPath;
    }
    static QString pgDataPath(const PostgresService& service) { return service.pgDataPath; }
    static QString serviceUnitText(const PostgresService& service) { return service.serviceUnitText(); }
    static QString initScriptText(const PostgresService& service) { return service.initScriptText(); }
    // Empty: the system's program folders again.
    static void setSystemProgramFolders(const QStringList& folders) { PostgresService::setSystemProgramFolders(folders); }
};

} // namespace tesk::core

namespace testsupport {

// A complete stored record as the start-up writes it.
inline QVariantMap storedRecord()
{
    // Nearly all values differ from what a new service holds, so a field that was not loaded shows
    // up in a comparison. The two upgrade flags are the exception: they equal the defaults, and a
    // test about them has to change them first.
    return {
        {QStringLiteral("host"), QStringLiteral("10.1.2.3")},
        {QStringLiteral("port"), 5433},
        {QStringLiteral("user"), QStringLiteral("quillon")},
        {QStringLiteral("password"), QStringLiteral("Stored-Pass-77")},
        {QStringLiteral("type"), QStringLiteral("remote")},
        {QStringLiteral("dbname"), QStringLiteral("corvane_core_abc123")},
        {QStringLiteral("db_connection"), 10},
        {QStringLiteral("is_need_db_upgrade"), false},
        {QStringLiteral("upgrade_v2_status"), true},
        {QStringLiteral("pg_data_path"), QStringLiteral("/srv/pg_data")},
        {QStringLiteral("instance_name"), QStringLiteral("abc123")},
        {QStringLiteral("private_password"), QStringLiteral("Private-Pass-88")},
        {QStringLiteral("pin_code"), QStringLiteral("Pin-246810")},
        {QStringLiteral("deployment_id"), QStringLiteral("dep42")},
        {QStringLiteral("core_version"), QStringLiteral("5.4.0")},
        {QStringLiteral("private_username"), QStringLiteral("usr_private")},
        {QStringLiteral("retain_private_user"), false},
    };
}

// A core configuration whose credential folder is a temporary one, and the
// data files in it read and written the way the service stores them.
class PostgresFilesTest : public testing::Test
{
protected:
    // A failed assertion in here makes the framework skip the test body, so tests may use loader
    // without checking it.
    void SetUp() override
    {
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("credentials")));
        const QString iniPath = dir.filePath(QStringLiteral("quillon.conf"));
        QFile ini(iniPath);
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        // The path is written in the encoding of the file system, because the ini file is put
        // together as bytes.
        ini.write("[global]\nrestaddress=127.0.0.1\nrestport=8008\n[internal]\ndb_credential_path="
                  + QFile::encodeName(dir.filePath(QStringLiteral("credentials"))) + "\n");
        // Closing flushes the buffered text; a loader created before that could read an incomplete
        // file.
        ini.close();
        loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(iniPath);
    }

    // The service is given a plain pointer, and the fixture keeps ownership of the loader.
    // Services must therefore not outlive the fixture, which holds for those kept in local
    // variables of a test.
    std::unique_ptr<tesk::core::PostgresService> newService(bool useLogger = false) const
    {
        return std::make_unique<tesk::core::PostgresService>(loader.get(), useLogger, false);
    }

    // A service whose in-memory record is the one stored in the data file,
    // as the start-up leaves it.
    std::unique_ptr<tesk::core::PostgresService> serviceWithStoredRecord() const
    {
        auto service = newService();
        tesk::core::PostgresConfig config;
        QVariantMap map;
        QString error, detail, filePath;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function has one to return. After a failure the caller still gets a service, with
        // whatever the call left in config.
        EXPECT_TRUE(service->loadConfigFromDataFile(config, map, error, detail, filePath, true))
            << error.toStdString();
        // Only the credential part is taken over; the map and the texts filled by the call are
        // dropped.
        tesk::core::PostgresServiceTestAccess::credential(*service) = config.credential;
        return service;
    }

    QString dataPath() const { return loader->dbDataFilepath(); }
    QString sharedPath() const { return loader->sharedDbDataFilepath(); }
    QString keyPath() const { return loader->dbKeyFilePath(); }

    tesk::rest::DataEncrypter encrypter() const
    {
        // Built anew on each call, so that a key file replaced by the service in the meantime is
        // the one used for the next read or write.
        tesk::rest::DataEncrypter encrypter;
        encrypter.init(keyPath());
        return encrypter;
    }

    // Stores the map as compact JSON under the key file (created when missing).
    void writeData(const QString& path, const QVariantMap& map) const
    {
        writeRaw(path, encrypter().encrypt(tesk::mapToJson(map)));
    }

    QVariantMap readData(const QString& path) const { return tesk::jsonToMap(encrypter().decrypt(readRaw(path))); }

    static void writeRaw(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        // A failed assertion leaves only this function. The calling test runs on, but is marked as
        // failed.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    static QByteArray readRaw(const QString& path)
    {
        QFile file(path);
        // The marker keeps a missing file apart from an empty one, which would both be an empty
        // array otherwise. readData() passes it on to the decryption like any other content.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // The files of the credential folder, hidden ones included.
    QStringList credentialFiles() const
    {
        // Sorted by name, so a test can compare the result with a fixed list.
        return QDir(loader->databaseCredentialPath()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    // Declared before loader and so destroyed after it: the folder is still there while the loader
    // goes away, and is then removed with its contents.
    QTemporaryDir dir;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
};

} // namespace testsupport
