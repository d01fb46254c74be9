#pragma once

#include "common/foundation/config/configloader.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigloader.h"
#include "rest/dataencrypter.h"

#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// The encrypted credentials data file of the core's PostgreSQL service, as
// the INI file at iniPath places it ("internal/db_credential_path"): the only
// place a core or our tools learn the database address from. The record is
// encrypted with the loader's key file, which is made on first use.
class CredentialsFile
{
public:
    explicit CredentialsFile(QString iniPath)
        : m_iniPath(std::move(iniPath))
    {
    }

    QString dataFilePath() const { return loader()->dbDataFilepath(); }
    // The record an instance of a shared database prefers, beside the other.
    QString sharedDataFilePath() const { return loader()->sharedDbDataFilepath(); }

    void write(const QVariantMap& record) const { writeTo(dataFilePath(), record); }
    void writeShared(const QVariantMap& record) const { writeTo(sharedDataFilePath(), record); }

    // A "remote" record naming the test cluster's database dbName, reached on
    // port (the cluster's, or one where nothing listens).
    static QVariantMap testClusterRecord(const QString& dbName, int port)
    {
        return {
            {QStringLiteral("host"), qEnvironmentVariable("QUILLON_TEST_PGHOST")},
            {QStringLiteral("port"), port},
            {QStringLiteral("user"), qEnvironmentVariable("QUILLON_TEST_PGUSER")},
            {QStringLiteral("password"), qEnvironmentVariable("QUILLON_TEST_PGPASSWORD")},
            {QStringLiteral("type"), QStringLiteral("remote")},
            {QStringLiteral("dbname"), dbName},
        };
    }

    static QVariantMap testClusterRecord(const QString& dbName)
    {
        return testClusterRecord(dbName, qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT"));
    }

    void writeTestCluster(const QString& dbName, int port) const { write(testClusterRecord(dbName, port)); }
    void writeTestCluster(const QString& dbName) const { write(testClusterRecord(dbName)); }

    // The record of an installation whose last upgrade went well, on the
    // test cluster's database dbName, with `fields` over it.
    void writeInstalled(const QString& dbName, const QVariantMap& fields = {}) const
    {
        QVariantMap record = testClusterRecord(dbName);
        record.insert(QStringLiteral("upgrade_v2_status"), true);
        record.insert(fields);
        write(record);
    }

    // The stored record; empty when the file is missing or does not decrypt.
    QVariantMap read() const
    {
        QFile file(dataFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return tesk::jsonToMap(encrypter().decrypt(file.readAll()));
    }

    bool remove() const { return QFile::remove(dataFilePath()); }

private:
    void writeTo(const QString& path, const QVariantMap& record) const
    {
        const QByteArray data = encrypter().encrypt(tesk::mapToJson(record));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        ASSERT_EQ(file.write(data), data.size());
    }

    std::unique_ptr<tesk::core::CoreConfigLoader> loader() const
    {
        return tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(m_iniPath);
    }

    tesk::rest::DataEncrypter encrypter() const
    {
        tesk::rest::DataEncrypter encrypter;
        encrypter.init(loader()->dbKeyFilePath());
        return encrypter;
    }

    QString m_iniPath;
};

} // namespace testsupport
