#pragma once

#include "core/config/coreconfigcallers.h"
#include "core/shippedroutestestsupport.h"

#include "common/extension/auditlog.h"
#include "common/foundation/globalasset.h"
#include "rest/backend/backendtestsupport.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The configuration package routes as a client meets them: Debian's nginx on
// loopback in front of the shipped definitions, the core's own configuration
// store on the suite's test database auditing into the real audit log, with
// a data directory of the test's own, and canned callers: ADMIN (every right of the administrator role),
// MAINTAINER ("maintain" read and write, nothing else), READER ("maintain"
// read), USER_KEEPER (MAINTAINER's and "users" read and write) and
// EXTERNAL_KEEPER (MAINTAINER's and "external" read and write).
namespace packageroutetest {

inline const QString ADMIN = QStringLiteral("a1");
inline const QString READER = QStringLiteral("b2");
inline const QString MAINTAINER = QStringLiteral("c3");
inline const QString USER_KEEPER = QStringLiteral("d4");
inline const QString EXTERNAL_KEEPER = QStringLiteral("e5");

inline std::string compact(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact).toStdString();
}

template <typename Suite>
class PackageRouteFixture : public testsupport::DbpgSuite<Suite>
{
protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(this->setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        audit.init(this->manager);
        testsupport::runSql(this->setup, QStringLiteral("TRUNCATE audit.log"));
        services.add<tesk::audit::AuditLog>(&audit);
        asset.setCoreMode(tesk::NORMAL);
        services.add<tesk::GlobalAsset>(&asset);
        ASSERT_EQ(core.start(this->manager, this->setup, services), QString());
        loader = coretest::dataDirectoryLoader(core.iniFiles, core.dataDirectory.path());
        services.add(loader.get());
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        const QVariantMap administrator = QJsonDocument::fromJson(
            testsupport::runSql(this->setup, QStringLiteral("SELECT rights FROM setup.shared_role WHERE active = 2"))
                .toUtf8()).toVariant().toMap();
        ASSERT_TRUE(administrator.value(QStringLiteral("users")).toStringList().contains(QStringLiteral("write")));
        core.callers.add(ADMIN, QStringLiteral("admin"), administrator);
        core.callers.add(READER, QStringLiteral("reader"), {{"maintain", QStringList{QStringLiteral("read")}}});
        core.callers.add(MAINTAINER, QStringLiteral("maintainer"), {{"maintain", readWrite}});
        core.callers.add(USER_KEEPER, QStringLiteral("keeper"), {{"maintain", readWrite}, {"users", readWrite}});
        core.callers.add(EXTERNAL_KEEPER, QStringLiteral("outsider"),
                         {{"maintain", readWrite}, {"external", readWrite}});
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override { EXPECT_TRUE(served.finish(this->HasFailure())); }

    QStringList leftInImex() const
    {
        return QDir(core.dataDirectory.filePath(QStringLiteral("imex")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    // Outlives the store that audits into it.
    tesk::audit::AuditLog audit{false};
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core{&audit};
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

} // namespace packageroutetest
