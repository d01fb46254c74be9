#include "common/extension/dbprivate.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/secretmask.h"

#include <exception>

namespace tesk::sql {

namespace {

const QString LOG_CATEGORY = QStringLiteral("common.db");
const QString MODULE_NAME = QStringLiteral("dbpg");
constexpr int COMMAND_MID = 1010;
constexpr int EVENT_MID = 1011;

const QMap<int, QString> g_error_code_to_error_string_map = {
    {-307, QStringLiteral("UNIQUE")},
};

QVariantMap moduleMessage(int mid, const QVariantMap& input)
{
    return {
        {QStringLiteral("module"), MODULE_NAME},
        {QStringLiteral("mid"), mid},
        {QStringLiteral("input"), input},
    };
}

// Positional arguments carry no names that could tell a secret apart, so a
// logged command shows none of them.
QVariant loggable(QVariantMap message)
{
    QVariantMap input = message.value(QStringLiteral("input")).toMap();
    if (input.contains(QStringLiteral("arguments"))) {
        input.insert(QStringLiteral("arguments"), QStringLiteral("***"));
        message.insert(QStringLiteral("input"), input);
    }
    return maskSecrets(message);
}

// Runs on a thread of the module: nothing may unwind into its C frames.
void dbEventCallback(QVariantMap* event, void* context) noexcept
{
    try {
        static_cast<DbPrivate*>(context)->handleEvent(*event);
    } catch (const Exception& e) {
        TESK_LOG(Log::ERROR, 4455, LOG_CATEGORY, QStringLiteral("Database event handler failed"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()));
    } catch (const std::exception& e) {
        TESK_LOG(Log::ERROR, 4455, LOG_CATEGORY, QStringLiteral("Database event handler failed"),
                 Log::createLogParameter(QStringLiteral("reason"), e.what()));
    } catch (...) {
        TESK_LOG(Log::ERROR, 4455, LOG_CATEGORY, QStringLiteral("Database event handler failed"),
                 Log::createLogParameter(QStringLiteral("reason"), QStringLiteral("unknown exception")));
    }
}

} // namespace

DbPrivate::DbPrivate(const QString& schemaName, int expectedVersion)
    : schemaName(schemaName)
    , expectedVersion(expectedVersion)
{
}

DbPrivate::~DbPrivate() = default;

void DbPrivate::init(Extension::ExtensionManager* manager)
{
    extensionManager = manager;
    const QVariant config = extensionManager->config(MODULE_NAME);
    if (!config.isValid())
        throw Exception(QStringLiteral("Invalid config result"), 0);
    instanceId = static_cast<quint16>(config.toMap().value(QStringLiteral("instance_id")).toUInt());

    const int storedVersion = getDbSchemaVersion(schemaName);
    if (storedVersion < 0) {
        setDbSchemaVersion(expectedVersion, schemaName);
    } else if (storedVersion != expectedVersion) {
        throw Exception(QStringLiteral("Schema version doesn't match expected version, expected = %1, actually = "
                                       "%2. Schema = %3")
                            .arg(QString::number(expectedVersion), QString::number(storedVersion), schemaName), 0);
    }
}

void DbPrivate::handleEvent(const QVariantMap&)
{
}

bool DbPrivate::invoke(const QString& command, QVariant&& arguments, QVariant& result, QString& error, int* code,
                       bool lowPriority) const
{
    const QVariantMap message = moduleMessage(COMMAND_MID, {
                                                               {QStringLiteral("command"), command},
                                                               {QStringLiteral("arguments"), std::move(arguments)},
                                                               {QStringLiteral("low_priority"), lowPriority},
                                                           });
    arguments = QVariant();

    QVariantMap answer;
    int rc = 0;
    try {
        extensionManager->invoke(message, answer);
        rc = static_cast<qint16>(answer.value(QStringLiteral("rc"), 0).toInt());
        if (rc < 0) {
            error = answer.value(QStringLiteral("error")).toString();
            TESK_LOG(Log::INFO, 4110, LOG_CATEGORY, QStringLiteral("invoke failed"),
                     Log::createLogParameter(QStringLiteral("out"), maskSecrets(answer)));
        } else {
            result = answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("results"));
        }
    } catch (const Exception& e) {
        TESK_LOG(Log::DEBUG, 4111, LOG_CATEGORY, QStringLiteral("Failed to invoke extension"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()),
                 Log::createLogParameter(QStringLiteral("input"), loggable(message)),
                 Log::createLogParameter(QStringLiteral("output"), maskSecrets(answer)));
        rc = -1;
    }
    if (code)
        *code = rc;
    return rc >= 0;
}

bool DbPrivate::book(const QString& event)
{
    const QVariantMap message = moduleMessage(EVENT_MID, {{QStringLiteral("event"), event}});
    QVariantMap answer;
    try {
        extensionManager->book(message, &dbEventCallback, this, answer);
    } catch (const Exception& e) {
        TESK_LOG(Log::INFO, 4453, LOG_CATEGORY, QStringLiteral("Failed to set notifier to extension"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()),
                 Log::createLogParameter(QStringLiteral("input"), QVariant(message)),
                 Log::createLogParameter(QStringLiteral("output"), maskSecrets(answer)));
        return false;
    }
    return true;
}

int DbPrivate::getDbSchemaVersion(const QString& name) const
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("utils.getSchemaVersion"), QVariantList{instanceId, name}, result, error)) {
        TESK_LOG(Log::DEBUG, 4112, LOG_CATEGORY, QStringLiteral("Failed to run get schema version"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return -1;
    }
    const QVariantList rows = result.toList();
    const QVariantList firstRow = rows.isEmpty() ? QVariantList() : rows.constFirst().toList();
    if (firstRow.isEmpty() || !firstRow.constFirst().isValid()) {
        TESK_LOG(Log::DEBUG, 4113, LOG_CATEGORY, QStringLiteral("No schema version found"),
                 Log::createLogParameter(QStringLiteral("schema"), name),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return -1;
    }
    return firstRow.constFirst().toInt();
}

void DbPrivate::setDbSchemaVersion(int version, const QString& name) const
{
    QVariant result;
    QString error;
    const QVariantList arguments{instanceId, name.isEmpty() ? schemaName : name,
                                 QVariant::fromValue(static_cast<quint8>(version))};
    if (!invoke(QStringLiteral("utils.setSchemaVersion"), arguments, result, error)) {
        TESK_LOG(Log::ERROR, 4114, LOG_CATEGORY, QStringLiteral("Failed to run set schema version"),
                 Log::createLogParameter(QStringLiteral("schema"), schemaName),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

void DbPrivate::convertErrorCodeToString(int code, QString& text)
{
    const auto known = g_error_code_to_error_string_map.constFind(code);
    if (known != g_error_code_to_error_string_map.cend())
        text = known.value();
    else
        text = text.isEmpty() ? QStringLiteral("NOTEXISTS") : QStringLiteral("INTERNAL");
}

quint16 DbPrivate::getInstanceId() const
{
    return instanceId;
}

} // namespace tesk::sql
