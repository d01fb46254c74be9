// The published updater packages as clients fetch them: the front end's
// nginx, whose workers run under an account of their own, serves the
// exporter's folder at "/static".

#include "rest/backend/backendtestsupport.h"
#include "update/updatepackageexportertestsupport.h"

#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/umaskscope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace updatepackageexporterserved_it {

using exportertest::UpdaterPackage;
using tesk::update::ContentType;

using testsupport::UmaskScope;

class UpdatePackageExporterServedIT : public testsupport::DbpgSuite<UpdatePackageExporterServedIT>
{
public:
    static constexpr const char* database = "updatepackageexporterserved_it";
    static constexpr const char* instance = "updatepackage-exporter-served";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // Inside the front end's folder, which the workers may pass through;
        // the backend reads the setting when it is made.
        staticContent = served.layout.dir.filePath(QStringLiteral("static-content"));
        served.configuration.staticContent = staticContent;
        ASSERT_TRUE(noRoutes.isValid());
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(noRoutes.path(), &blocks, QStringList());
        workflows = std::make_unique<tesk::workflow::WorkflowManager>(factory.get());
        ASSERT_EQ(served.create(workflows.get()), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
        rig.reset();
    }

    updatetest::ScopedSignerCertificate trusted;
    // Only the static location is asked for: the front end needs no route.
    QTemporaryDir noRoutes;
    tesk::workflow::WorkflowBlockRegistry blocks;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    std::unique_ptr<tesk::workflow::WorkflowManager> workflows;
    backendtest::ServedBackend served;
    QString staticContent;
    std::unique_ptr<exportertest::ExporterRig> rig;
};

// The core writes under a closed umask; what it publishes is still the
// workers' to read, byte for byte.
TEST_F(UpdatePackageExporterServedIT, ThePublishedFilesAreServedByteForByteUnderAClosedUmask)
{
    UpdaterPackage engine;
    UpdaterPackage database;
    database.content = ContentType::Database;
    database.files = {{QStringLiteral("a.dat"), "alpha"}};
    exportertest::WrittenPackage engineWritten;
    exportertest::WrittenPackage databaseWritten;
    {
        const UmaskScope closed(077);
        rig = std::make_unique<exportertest::ExporterRig>(manager, setup, staticContent);
        rig->startExporter();
        engineWritten = rig->upload(engine);
        databaseWritten = rig->upload(database);
        rig->run();
    }

    const QString id = engine.engineId;
    ASSERT_EQ(served.start(QStringLiteral("/static/%1/enginepackagedescriptor.yml").arg(id)), QString());
    const struct
    {
        QString path;
        QByteArray body;
    } files[] = {
        {QStringLiteral("/static/%1/enginepackagedescriptor.yml").arg(id), engineWritten.descriptor},
        {QStringLiteral("/static/%1/package.zip").arg(id), engineWritten.archive},
        {QStringLiteral("/static/%1/dbpackagedescriptor.yml").arg(id), databaseWritten.descriptor},
        {QStringLiteral("/static/%1/files/%2").arg(id, updatetest::sha256Hex("alpha")), "alpha"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path.toStdString());
        const testsupport::HttpReply reply = testsupport::curl({served.url(file.path)});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, file.body);
    }
    const testsupport::HttpReply metadescriptor = testsupport::curl({served.url(QStringLiteral("/static/metadescriptor"))});
    EXPECT_EQ(metadescriptor.status, 200);
    EXPECT_EQ(metadescriptor.body,
              "---\n" + exportertest::entryText(id, engineWritten, engine.version, databaseWritten, database.version) + "...\n");
}

} // namespace updatepackageexporterserved_it
