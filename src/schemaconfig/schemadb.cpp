#include "schemaconfig/schemadb.h"

#include "common/extension/logcategory.h"
#include "common/extension/pgdbversion.h"
#include "common/foundation/log/logger.h"
#include "schemaconfig/textpatch.h"

namespace tesk::schemaconfig {

namespace {

// Sent by the database after every change of the current document.
const QString CONFIG_CHANGED_EVENT = QStringLiteral("on_config_changed");

const QString GET_LATEST_COMMAND = QStringLiteral("setup.getLatestConfig");
const QString UPSERT_COMMAND = QStringLiteral("setup.upsertConfig");
const QString ADD_HISTORY_COMMAND = QStringLiteral("setup.addHistory");

} // namespace

SchemaDB::SchemaDB()
    : DbPrivate(pgdb_version::SETUP_SCHEMA, pgdb_version::schemaNameAndVersionNumMap.value(pgdb_version::SETUP_SCHEMA))
{
}

SchemaDB::~SchemaDB()
{
    withdrawBookings();
}

void SchemaDB::init(Extension::ExtensionManager* manager)
{
    DbPrivate::init(manager);
    // Booked before the read, so that a change right after it is not missed.
    book(CONFIG_CHANGED_EVENT);

    QString text;
    Latest latest = Latest::Failed;
    {
        std::lock_guard locker(m_saveLock);
        latest = readLatest(&text);
        if (latest == Latest::Found)
            m_loaded = text;
    }
    if (latest == Latest::Found)
        Q_EMIT loadConfiguration_signal(text);
    else if (latest == Latest::Missing)
        Q_EMIT loadDefaultConfiguration_signal();
}

QString SchemaDB::getLatestConfiguration()
{
    QString text;
    readLatest(&text);
    return text;
}

void SchemaDB::handleEvent(const QVariantMap& event)
{
    if (event.value(QStringLiteral("event")).toString() != CONFIG_CHANGED_EVENT)
        return;
    QString text;
    {
        std::lock_guard locker(m_saveLock);
        if (readLatest(&text) != Latest::Found || text == m_loaded)
            return;
        m_loaded = text;
    }
    Q_EMIT loadConfiguration_signal(text);
}

bool SchemaDB::updateNewConfiguration(const QString& configuration, bool* ok, bool skipHistory)
{
    std::lock_guard locker(m_saveLock);
    bool stored = true;
    if (!skipHistory) {
        QString latest;
        // Without the stored text the patch would be made against "", and
        // the history would no longer lead to the stored document.
        stored = readLatest(&latest) != Latest::Failed;
        if (stored) {
            const QString patch = TextPatch().makePatchText(latest, configuration);
            if (!patch.isEmpty())
                stored = write(ADD_HISTORY_COMMAND, patch, 4005, QStringLiteral("Could not write the configuration history"));
        }
    }
    if (stored)
        stored = write(UPSERT_COMMAND, configuration, 4006, QStringLiteral("Could not store the configuration"));
    if (stored)
        m_loaded = configuration;
    if (ok)
        *ok = stored;
    return stored;
}

SchemaDB::Latest SchemaDB::readLatest(QString* text) const
{
    text->clear();
    QVariant result;
    QString error;
    if (!invoke(GET_LATEST_COMMAND, QVariantList(), result, error)) {
        TESK_LOG(Log::ERROR, 4003, dbLogCategory(), QStringLiteral("Querying configuration failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return Latest::Failed;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        TESK_LOG(Log::INFO, 4004, dbLogCategory(), QStringLiteral("No configuration from database"));
        return Latest::Missing;
    }
    *text = rows.constFirst().toList().value(1).toString();
    return Latest::Found;
}

bool SchemaDB::write(const QString& command, const QString& argument, int messageId, const QString& what) const
{
    QVariant result;
    QString error;
    if (invoke(command, QVariantList{argument}, result, error))
        return true;
    TESK_LOG(Log::ERROR, messageId, dbLogCategory(), what, Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

} // namespace tesk::schemaconfig
