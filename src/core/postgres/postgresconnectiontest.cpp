#include "core/postgres/postgresservice.h"

#include "core/config/coreconfigloader.h"
#include "core/coreconstants.h"
#include "core/postgres/postgresconstants.h"

#include "common/foundation/util/fileutils.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

namespace tesk::core {

namespace {

constexpr int RETRY_LIMIT = 120;
constexpr qint64 RETRY_TIME_LIMIT_MS = 180000;
constexpr int RETRY_PAUSE_MS = 500;

} // namespace

bool PostgresService::testConnection(const QVariantMap& settings, bool retryConnection)
{
    logging(QStringLiteral("Checking Postgres connection..."), QString(), PG_LOG_INFO);

    DB_CREDENTIAL stored;
    if (!readStoredCredential(stored)) {
        logging(QStringLiteral("Merge config failed"), QString(), PG_LOG_ERROR);
        return false;
    }
    DB_CREDENTIAL merged = stored;
    overlayConnectionSettings(settings, merged);
    // The stored password belongs to the stored server: a proposal that names
    // another one brings its own, or none is sent.
    if ((merged.host != stored.host || merged.port != stored.port)
        && settings.value(postgres::KEY_DBSERVER_PASSWORD).toString().isEmpty())
        merged.password.clear();
    QVariantMap proposal = merged.toMap();

    const QString type = proposal.value(postgres::KEY_DBSERVER_TYPE).toString();
    bool startedForTest = false;
    if (type == QLatin1String("1") || type == QLatin1String("local")) {
        pgDataPath = localDataPath();
        if (!QFileInfo::exists(pgDataPath) || isEmptyDir(pgDataPath)) {
            logging(QStringLiteral("Checking Postgres connection successfully."), QString(), PG_LOG_INFO);
            return true;
        }
        postgresDir = QDir(configLoader->postgresDir());
        binDir = QDir(postgresDir.filePath(QStringLiteral("bin")));
        pgCtlPath = binDir.absoluteFilePath(QStringLiteral("pg_ctl"));

        QString output;
        const int code = pgCtlStatus(output);
        logging(QStringLiteral("Postgres service status: %1").arg(output), QString(), PG_LOG_DEBUG);
        if (code == postgres::PG_CTL_NOT_RUNNING) {
            startUnregisteredService(proposal);
            startedForTest = true;
        } else if (code != postgres::PG_CTL_RUNNING) {
            logging(QStringLiteral("Postgres data folder is invalid."), QString(), PG_LOG_INFO);
            return false;
        }
    }

    bool connected = false;
    try {
        proposal.insert(postgres::KEY_DBSERVER_DBNAME, POSTGRES_DB_NAME_DEFAULT);
        connected = checkingConnection(proposal);
        if (!connected && retryConnection) {
            QElapsedTimer timer;
            timer.start();
            logging(QStringLiteral("Trying to connect to database, try count: %1").arg(1), QString(), PG_LOG_INFO);
            for (int count = 2; !connected && count <= RETRY_LIMIT; ++count) {
                if (timer.elapsed() > RETRY_TIME_LIMIT_MS)
                    break;
                QThread::msleep(RETRY_PAUSE_MS);
                logging(QStringLiteral("Trying to connect to database, try count: %1").arg(count), QString(),
                        PG_LOG_INFO);
                connected = checkingConnection(proposal);
            }
        }
    } catch (...) {
        // The server started for the test never outlives it.
        if (startedForTest) {
            try {
                stopUnregisteredService();
            } catch (...) {
            }
        }
        throw;
    }
    if (startedForTest)
        stopUnregisteredService();

    if (connected)
        logging(QStringLiteral("Checking Postgres connection successfully."), QString(), PG_LOG_INFO);
    else
        logging(QStringLiteral("Failed to connect to postgres server."), QString(), PG_LOG_INFO);
    return connected;
}

} // namespace tesk::core
