/*
 * Turns a setup map into a running module and routes request messages to its two halves: a pool
 * that runs database commands and a listener that delivers database events. create() checks the
 * settings, prepares the database and registers the instance, and only then starts the pool and
 * the listener, because both are given settings that carry the new instance id. invoke(), book()
 * and unbook() first check the message's mid and unwrap its input map, then hand over to the pool
 * or the listener. Failures come back as answer maps holding a code and a text.
 */
#include "dbpgmodule.h"

#include "boundcommand.h"
#include "commandtable.h"
#include "databaseinstaller.h"
#include "common/extension/dbpgwire.h"

#include <algorithm>

namespace tesk::dbpg {

namespace {

// Reads an optional integer setting; false when present but not a number.
bool readInt(const QVariantMap& setup, const QString& key, int fallback, int* value)
{
    const QVariant raw = setup.value(key);
    // An empty text counts as missing: "" gives the fallback, "8" gives 8, and "abc" returns false
    // with *value set to 0.
    if (!raw.isValid() || (raw.typeId() == QMetaType::QString && raw.toString().isEmpty())) {
        *value = fallback;
        return true;
    }
    bool ok = false;
    *value = raw.toInt(&ok);
    return ok;
}

// The "input" map of a request of the given method id; a failure answer otherwise.
bool readInput(const QVariantMap& message, int mid, const char* what, QVariantMap* input, QVariantMap* failure)
{
    bool ok = false;
    // A missing or non-numeric mid is told apart through ok; by its value alone it would read as
    // mid 0.
    const int actual = message.value(key::mid()).toInt(&ok);
    if (!ok || actual != mid) {
        *failure = failureAnswer(rc::BadRequest,
                                 QStringLiteral("dbpg: %1 needs mid %2, got '%3'")
                                     .arg(QLatin1String(what))
                                     .arg(mid)
                                     .arg(message.value(key::mid()).toString()));
        return false;
    }
    const QVariant raw = message.value(key::input());
    // toMap() on another type yields an empty map, so without this test a wrong input would
    // surface later as a missing command or event name.
    if (raw.typeId() != QMetaType::QVariantMap && raw.typeId() != QMetaType::QVariantHash) {
        *failure =
            failureAnswer(rc::BadRequest, QStringLiteral("dbpg: %1 needs an \"input\" map").arg(QLatin1String(what)));
        return false;
    }
    *input = raw.toMap();
    return true;
}

// The listener's own name tells it apart from the command connections in pg_stat_activity.
ConnectionSettings listenerSettings(const ConnectionSettings& settings)
{
    ConnectionSettings copy = settings;
    copy.applicationName = QStringLiteral("quillon-dbpg-events");
    return copy;
}

// The "event" text of a book or unbook input; empty when it is not text.
QString eventName(const QVariantMap& input)
{
    const QVariant event = input.value(QStringLiteral("event"));
    // toString() would turn the number 5 into the event name "5". The empty text returned instead
    // is refused by the listener's name check.
    return event.typeId() == QMetaType::QString ? event.toString() : QString();
}

} // namespace

DbpgModule::DbpgModule(const ConnectionSettings& settings, const ReconnectPolicy& policy)
    : m_listener(listenerSettings(settings), policy)
{
}

DbpgModule::~DbpgModule()
{
    // Also cleans up after create() gives up halfway: when the listener fails to start, dropping
    // the module stops the pool that is already running.
    shutdown();
}

std::shared_ptr<DbpgModule> DbpgModule::create(const QVariantMap& setup, QVariantMap* answer)
{
    ConnectionSettings settings;
    settings.host = setup.value(QStringLiteral("host")).toString();
    settings.user = setup.value(QStringLiteral("user")).toString();
    settings.password = setup.value(QStringLiteral("password")).toString();
    settings.dbname = setup.value(QStringLiteral("dbname")).toString();
    const QString instanceName = setup.value(QStringLiteral("instance_name")).toString();

    int poolSize = 1;
    ReconnectPolicy policy;
    QString invalid;
    // The chain stops at the first bad setting, so a setup with port "abc" and no dbname is
    // answered with "port" alone. Nothing has touched the database yet at this point.
    if (!readInt(setup, QStringLiteral("port"), 0, &settings.port) || settings.port > 65535)
        invalid = QStringLiteral("port");
    else if (!readInt(setup, QStringLiteral("db_connection"), 1, &poolSize))
        invalid = QStringLiteral("db_connection");
    else if (!readInt(setup, QStringLiteral("event_reconnect_attempts"), policy.attempts, &policy.attempts) ||
             policy.attempts < 1)
        invalid = QStringLiteral("event_reconnect_attempts");
    else if (!readInt(setup, QStringLiteral("event_reconnect_delay_ms"), policy.firstDelayMs, &policy.firstDelayMs) ||
             policy.firstDelayMs < 1)
        invalid = QStringLiteral("event_reconnect_delay_ms");
    else if (settings.dbname.isEmpty())
        invalid = QStringLiteral("dbname");
    else if (instanceName.isEmpty())
        invalid = QStringLiteral("instance_name");
    if (!invalid.isEmpty()) {
        *answer = failureAnswer(rc::BadSetup,
                                QStringLiteral("dbpg setup: the setting \"%1\" is missing or invalid").arg(invalid));
        return nullptr;
    }
    // A pool size below 1 is raised, not refused: 0 or -3 gives one connection.
    poolSize = std::max(poolSize, 1);
    // The listener caps its doubled delay at maxDelayMs. With a first delay of 60000 and a maximum
    // of 30000, the second wait would be shorter than the first; here the maximum becomes 60000.
    policy.maxDelayMs = std::max(policy.maxDelayMs, policy.firstDelayMs);

    const DatabaseInstaller installer(settings);
    QString error;
    if (!installer.ensureDatabase(&error)) {
        *answer = failureAnswer(rc::DatabaseError, QStringLiteral("dbpg setup: ") + error);
        return nullptr;
    }
    const int instanceId = installer.installAndRegister(instanceName, &error);
    if (instanceId < 0) {
        *answer = failureAnswer(rc::DatabaseError, QStringLiteral("dbpg setup: ") + error);
        return nullptr;
    }
    // Must happen before the module is built, since the constructor copies the settings for the
    // listener and the pool receives them right after.
    settings.instanceId = instanceId;

    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<DbpgModule> module(new DbpgModule(settings, policy));
    if (!module->m_pool.start(settings, poolSize, &error)) {
        *answer = failureAnswer(rc::ConnectionFailed, QStringLiteral("dbpg setup: ") + error);
        return nullptr;
    }
    if (!module->m_listener.start(&error)) {
        *answer = failureAnswer(rc::ConnectionFailed, QStringLiteral("dbpg setup: ") + error);
        return nullptr;
    }
    *answer = {{key::rc(), int(rc::Ok)},
               {key::module(), moduleName()},
               {QStringLiteral("instance_id"), instanceId}};
    return module;
}

QVariantMap DbpgModule::invoke(const QVariantMap& message)
{
    QVariantMap input;
    QVariantMap failure;
    if (!readInput(message, CommandMid, "a database command", &input, &failure))
        return failure;
    const QVariant name = input.value(QStringLiteral("command"));
    if (name.typeId() != QMetaType::QString || name.toString().isEmpty())
        return failureAnswer(rc::BadRequest, QStringLiteral("dbpg: the database command has no \"command\" name"));
    const CommandDefinition* definition = CommandTable::find(name.toString());
    if (!definition)
        return failureAnswer(rc::UnknownCommand, QStringLiteral("dbpg: unknown command '%1'").arg(name.toString()));
    const std::optional<BoundCommand> bound =
        BoundCommand::bind(*definition, input.value(QStringLiteral("arguments")), &failure);
    // bind() has filled failure when it returns no command.
    if (!bound)
        return failure;
    // A missing low_priority reads as false.
    return m_pool.run(*bound, input.value(QStringLiteral("low_priority")).toBool());
}

QVariantMap DbpgModule::book(const QVariantMap& message, yvo_callback callback, void* context)
{
    QVariantMap input;
    QVariantMap failure;
    if (!readInput(message, EventMid, "book", &input, &failure))
        return failure;
    return m_listener.book(eventName(input), callback, context);
}

QVariantMap DbpgModule::unbook(const QVariantMap& message, yvo_callback callback, std::optional<void*> context)
{
    QVariantMap input;
    QVariantMap failure;
    if (!readInput(message, EventMid, "unbook", &input, &failure))
        return failure;
    // A context that is given but null differs from none given: it matches only the subscriptions
    // booked with a null context.
    return m_listener.unbook(eventName(input), callback, context);
}

void DbpgModule::shutdown()
{
    // The listener goes first: its stop() waits for a callback in progress, and that callback may
    // still call invoke() on a running pool. The destructor repeats both calls after an explicit
    // shutdown().
    m_listener.stop();
    m_pool.stop();
}

} // namespace tesk::dbpg
