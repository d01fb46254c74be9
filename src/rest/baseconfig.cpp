/*
 * Serves configuration parameters, external item lists and secrets through named database
 * commands, with a cache in front of the parameters and lists. A fetch answers from the cache or
 * else queries the database and keeps the answer; a write goes to the database first and reaches
 * the cache after it succeeds. Change events enter through handleEvent(), which re-reads the
 * affected text and passes news on to ConfigDb. The cache, the change times, the unechoed write
 * times and the read numbers share one lock, which is not recursive and so is released before
 * another method that takes it is called.
 */
#include "rest/baseconfig.h"

#include "common/extension/outage.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/hashutils.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/secretmask.h"
#include "rest/configdb.h"
#include "rest/logcategory.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <algorithm>
#include <mutex>

namespace tesk::rest {

const QVariantMap g_external_key_map = {
    {EXTERNAL_SCANNERS_CONFIG_PATH, QStringLiteral("external_scanners")},
    {EXTERNAL_ACTIONS_CONFIG_PATH, QStringLiteral("external_actions")},
};

const QVariantMap g_external_option_key_map = {
    {EXTERNAL_SCANNERS_CONFIG_PATH, QStringLiteral("external_scanner.engines")},
    {EXTERNAL_ACTIONS_CONFIG_PATH, QStringLiteral("external_action.scripts")},
};

namespace {

const QString SCHEMA_NAME = QStringLiteral("setup");
// Has to change together with the version of the database schema, since init() throws when the two
// differ.
constexpr int SCHEMA_VERSION = 68;

// A reference to the header's string, which is defined earlier in this unit and is therefore ready
// when the sets and maps below are built from it.
const QString& SCANNERS_KEY = EXTERNAL_SCANNERS_CONFIG_PATH;
const QString& ACTIONS_KEY = EXTERNAL_ACTIONS_CONFIG_PATH;
const QString SCANNERS_UPDATED_KEY = QStringLiteral("on_external_scanner_updated_in_cache");

const QString PARAM_CHANGED_EVENT = QStringLiteral("on_param_changed");
const QString SCANNER_CHANGED_EVENT = QStringLiteral("on_external_scanner_changed");
const QString ACTION_CHANGED_EVENT = QStringLiteral("on_external_action_changed");
// init() books the three events above but not this one; handleEvent() still reacts to it.
const QString LOST_CONNECTION_EVENT = QStringLiteral("on_lost_connection");

// Kept by each core instance for itself.
const QSet<QString> g_individual_keys = {QStringLiteral("/admin/config/ssl")};
// Lists of items in tables of their own.
const QSet<QString> g_external_item_keys = {SCANNERS_KEY, ACTIONS_KEY};

// What an import may write: the tables of the configuration export with the
// columns it carries. Names from a package reach the database module only
// when they are on this list.
const QMap<QString, QStringList>& importableTables()
{
    // Built on the first call, and the language makes that thread-safe. A new column in the export
    // has to be added here too, or importRefusal() turns its rows away.
    static const QMap<QString, QStringList> tables = {
        {QStringLiteral("setup.shared_directory"),
         {QStringLiteral("name"), QStringLiteral("type"), QStringLiteral("active"), QStringLiteral("enabled"),
          QStringLiteral("settings")}},
        {QStringLiteral("setup.shared_role"),
         {QStringLiteral("name"), QStringLiteral("display_name"), QStringLiteral("active"), QStringLiteral("rights")}},
        {QStringLiteral("setup.shared_user"),
         {QStringLiteral("name"), QStringLiteral("display_name"), QStringLiteral("ui_settings"),
          QStringLiteral("active"), QStringLiteral("api_key"), QStringLiteral("directory_id"),
          QStringLiteral("settings")}},
        {QStringLiteral("setup.shared_user_role"), {QStringLiteral("user_id"), QStringLiteral("role_id")}},
        {QStringLiteral("setup.shared_external_scanner"),
         {QStringLiteral("name"), QStringLiteral("command"), QStringLiteral("cmd_hash")}},
        {QStringLiteral("setup.shared_external_action"),
         {QStringLiteral("name"), QStringLiteral("command"), QStringLiteral("cmd_hash")}},
    };
    return tables;
}

const QString DELETE_ALL_RECORDS = QStringLiteral("utils.deleteAllRecords");

// Why the import may not write these columns of the table; empty when it may.
QString importRefusal(const QString& table, const QVariantList& columns)
{
    // The match is exact and case-sensitive, on the full name with its schema: "shared_role" alone
    // is refused, "setup.shared_role" is found.
    const auto it = importableTables().constFind(table);
    if (it == importableTables().constEnd())
        return QStringLiteral("Table '%1' cannot be imported").arg(table);
    for (const QVariant& column : columns) {
        // The type is checked before the name because toString() would also turn a number or a
        // byte array into text. For "setup.shared_user_role", the columns ["user_id", "id"] pass
        // the first check and are refused at "id".
        if (column.typeId() != QMetaType::QString || !it->contains(column.toString()))
            return QStringLiteral("'%1' is not a column of table '%2'").arg(column.toString(), table);
    }
    // Callers test the result with isEmpty(), so each refusal above must carry a text; a null
    // string is the permission.
    return {};
}

// Why the import may not run this maintenance command; empty when it may.
QString functionRefusal(const QString& command, const QVariantList& arguments)
{
    // The command name comes from the caller and is later run by that name, so this comparison is
    // what limits callImportFuction() to a single command.
    if (command != DELETE_ALL_RECORDS)
        return QStringLiteral("Function '%1' cannot be run by an import").arg(command);
    if (arguments.size() != 2 || arguments.at(0).typeId() != QMetaType::QString
        || arguments.at(1).typeId() != QMetaType::QString)
        return QStringLiteral("Function '%1' needs a schema and a table name").arg(command);
    // ["setup", "shared_role"] becomes "setup.shared_role", which is on the list. Each listed name
    // has exactly one dot, so no other split of schema and table can produce a match.
    const QString table = arguments.at(0).toString() + QLatin1Char('.') + arguments.at(1).toString();
    if (!importableTables().contains(table))
        return QStringLiteral("Table '%1' cannot be cleared by an import").arg(table);
    return {};
}

// A stored text as a log line may show it: JSON with its secrets masked.
QString loggableText(const QString& text)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parsed);
    if (parsed.error != QJsonParseError::NoError || document.isNull())
        return text;
    // Masking works on the parsed values, so nested members are still structured when
    // maskSecrets() gets them. The result is written out anew in compact form, and its spacing and
    // key order can differ from the stored text.
    return QString::fromUtf8(QJsonDocument::fromVariant(maskSecrets(document.toVariant())).toJson(QJsonDocument::Compact));
}

quint64 currentTime()
{
    // Milliseconds, so two quick writes of one path can get the same time; the list of unechoed
    // times therefore has to tolerate duplicates.
    return quint64(QDateTime::currentMSecsSinceEpoch());
}

QVariant instanceArgument(quint16 instanceId)
{
    // fromValue() keeps the 16-bit type inside the variant; handing the number over directly would
    // widen it to int.
    return QVariant::fromValue(qint16(instanceId));
}

// The first column of the first row as text; null when there is none.
QString firstValue(const QVariant& result)
{
    // A result is a list of rows and each row a list of columns: [["abc", 5]] gives "abc", while
    // [] and [[]] both give a null text.
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return {};
    const QVariantList row = rows.first().toList();
    if (row.isEmpty())
        return {};
    return row.first().toString();
}

// Whether an update's count of changed rows is above 0.
bool changedRows(const QVariant& result)
{
    const QVariantList rows = result.toList();
    // [[1]] counts as changed; [[0]], [[]] and [] do not, because value(0) of an empty row is an
    // invalid variant that converts to 0.
    return !rows.isEmpty() && rows.first().toList().value(0).toLongLong() > 0;
}

} // namespace

BaseConfig::BaseConfig(ConfigDb* configDb)
    : QObject()
    , DbPrivate(SCHEMA_NAME, SCHEMA_VERSION)
    , m_configDb(configDb)
{
}

BaseConfig::~BaseConfig()
{
    // Before the members go: an event delivered now would reach a half-destroyed store.
    withdrawBookings();
}

void BaseConfig::init(Extension::ExtensionManager* extensionManager)
{
    // Comes first because it throws on a schema mismatch: no event is booked then, and
    // handleEvent() never runs against a schema this code does not know.
    DbPrivate::init(extensionManager);
    book(PARAM_CHANGED_EVENT);
    book(SCANNER_CHANGED_EVENT);
    book(ACTION_CHANGED_EVENT);
}

QString BaseConfig::fetch(const QString& key)
{
    bool found = false;
    const QString text = cached(key, &found);
    // Being found is separate from having text. After a failed read of an item list the cache
    // holds a null text, and that is returned here without a new query until a refresh, a lost
    // connection or removeConfigValueInCache() changes the entry.
    if (found)
        return text;

    // No time is passed along, so merely reading a list does not move the change time that
    // getLastTime() reports for it.
    if (g_external_item_keys.contains(key))
        return refreshExternalItems(key);

    QVariant result;
    QString error;
    // Individual paths are looked up by instance id and key, shared ones by key alone. insert()
    // and update() make the same choice, so a path has to stay in one group or its reads and
    // writes go to different places.
    const bool individual = g_individual_keys.contains(key);
    const bool ok = individual
                        ? invoke(QStringLiteral("setup.fetchPrivateParameter"),
                                 QVariantList{instanceArgument(getInstanceId()), key}, result, error)
                        : invoke(QStringLiteral("setup.fetchSharedParameter"), QVariantList{key}, result, error);
    if (!ok) {
        TESK_LOG(Extension::besideDatabaseOutage(Log::WARNING), 4106, storeLogCategory(), QStringLiteral("Fetch baseconfig failed from database"),
                 Log::createLogParameter(QStringLiteral("key"), key),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }
    const QString value = firstValue(result);
    // A missing row and an empty stored text look the same here. Neither is cached, so the next
    // fetch queries the database again.
    if (value.isEmpty()) {
        TESK_LOG(Log::INFO, 4107, storeLogCategory(), QStringLiteral("Fetch baseconfig failed, no affected rows"),
                 Log::createLogParameter(QStringLiteral("key"), key));
        return {};
    }
    // Stored only if absent, since another thread may have written the path after our query ran.
    // If we read "A" and that thread has since cached "B", the cache keeps "B" and only this
    // caller gets "A".
    storeInCache(key, value, true);
    return value;
}

bool BaseConfig::insert(const QString& key, const QString& value)
{
    if (g_external_item_keys.contains(key))
        return InsertExternalItem(key, value);

    // One time serves the whole write: it goes into the shared command, the list of unechoed times
    // and the change time. Taking it anew at any step would keep onParamChanged() from recognising
    // the echo.
    const quint64 time = currentTime();
    QVariant result;
    QString error;
    // Has to precede the command, as its change event can arrive before invoke() returns. With
    // time 1000 the list holds [1000], the early echo removes it and is ignored, and storeChange()
    // then caches the value.
    beginWrite(key, time);
    const bool ok = g_individual_keys.contains(key)
                        ? invoke(QStringLiteral("setup.addPrivateParameter"),
                                 QVariantList{instanceArgument(getInstanceId()), key, value}, result, error)
                        : invoke(QStringLiteral("setup.addSharedParameter"), QVariantList{key, value, time}, result,
                                 error);
    if (!ok) {
        // Nothing was written, so no echo will come to take the time off the list.
        endWrite(key, time);
        TESK_LOG(Log::WARNING, 4102, storeLogCategory(), QStringLiteral("Insert baseconfig failed from database"),
                 Log::createLogParameter(QStringLiteral("key"), key),
                 Log::createLogParameter(QStringLiteral("value"), loggableText(value)),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // The time stays in the unechoed list on success; the echo removes it in onParamChanged(), or
    // newer writes push it out.
    storeChange(key, value, time);
    return true;
}

bool BaseConfig::update(const QString& key, const QString& value)
{
    if (g_external_item_keys.contains(key))
        return UpdateExternalItem(key, value);

    const quint64 time = currentTime();
    QVariant result;
    QString error;
    beginWrite(key, time);
    const bool ok = g_individual_keys.contains(key)
                        ? invoke(QStringLiteral("setup.updatePrivateParameter"),
                                 QVariantList{instanceArgument(getInstanceId()), key, value}, result, error)
                        : invoke(QStringLiteral("setup.updateSharedParameter"), QVariantList{key, value, time}, result,
                                 error);
    // A command that ran but matched no row has changed nothing either, so its time is withdrawn
    // just as after a failure.
    if (!ok || !changedRows(result))
        endWrite(key, time);
    if (!ok) {
        TESK_LOG(Log::WARNING, 4104, storeLogCategory(), QStringLiteral("Update baseconfig failed from database"),
                 Log::createLogParameter(QStringLiteral("key"), key),
                 Log::createLogParameter(QStringLiteral("value"), loggableText(value)),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // The path has no row to change. Cache and change time stay as they were, and update() does
    // not fall back to adding the parameter.
    if (!changedRows(result)) {
        TESK_LOG(Log::INFO, 4105, storeLogCategory(), QStringLiteral("Update baseconfig failed, no affected rows"));
        return false;
    }
    storeChange(key, value, time);
    return true;
}

void BaseConfig::ApplyConfigurationFromDatabase(const QString& key)
{
    QVariant result;
    QString error;
    // Asks for the shared parameter whatever the key is, and goes past the cache, whose text is
    // the one the event has just made out of date.
    if (!invoke(QStringLiteral("setup.fetchSharedParameter"), QVariantList{key}, result, error)) {
        TESK_LOG(Log::WARNING, 4361, storeLogCategory(), QStringLiteral("Fetch baseconfig failed from database"),
                 Log::createLogParameter(QStringLiteral("key"), key),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return;
    }
    const QString text = firstValue(result);
    if (text.isEmpty()) {
        TESK_LOG(Log::INFO, 4362, storeLogCategory(), QStringLiteral("Fetch baseconfig failed, no affected rows"),
                 Log::createLogParameter(QStringLiteral("key"), key));
        return;
    }
    const QVariantMap value = jsonToMap(text);
    // A text that yields no members, such as "{}", ends here: listeners are not told and the
    // cached text stays.
    if (key.isEmpty() || value.isEmpty())
        return;
    // Listeners hear of the value before readers of the cache see it.
    if (m_configDb)
        m_configDb->setConfigurationWithoutSavingDb(key, value);
    storeInCache(key, text);
}

void BaseConfig::handleEvent(const QVariantMap& event)
{
    const QString name = event.value(QStringLiteral("event")).toString();
    if (name == LOST_CONNECTION_EVENT) {
        // What was missed while the events were away is read afresh; the
        // change times stay, so late echoes of our own writes are still known.
        std::unique_lock locker(m_cacheLock);
        // Emptying and raising the floor happen under one lock. If reads 1 to 5 have begun and 5
        // is still running, the floor becomes 5; read 5 then fails the test in
        // refreshExternalItems() and cannot refill the cache with an older list, while read 6 can.
        m_cache.clear();
        m_readFloor = m_lastRead;
    } else if (name == PARAM_CHANGED_EVENT) {
        onParamChanged(event);
    } else if (name == SCANNER_CHANGED_EVENT) {
        // The cache is refreshed before the listeners are told. They get an empty map under a key
        // of its own, so it is a signal that the list changed and not the list itself.
        UpdateExtItemInCache(SCANNERS_KEY);
        if (m_configDb)
            m_configDb->setConfigurationWithoutSavingDb(SCANNERS_UPDATED_KEY, {});
    } else if (name == ACTION_CHANGED_EVENT) {
        UpdateExtItemInCache(ACTIONS_KEY);
        // Normally answered from the cache filled one line earlier; if another thread emptied it
        // in between, fetch() reads the database again. Unlike for scanners, listeners receive the
        // whole document.
        const QVariantMap actions = jsonToMap(fetch(ACTIONS_KEY));
        if (m_configDb)
            m_configDb->setConfigurationWithoutSavingDb(ACTIONS_KEY, actions);
    }
}

void BaseConfig::onParamChanged(const QVariantMap& event)
{
    const QString payload = event.value(QStringLiteral("payload")).toString();
    if (payload.isEmpty()) {
        TESK_LOG(Log::ERROR, 4363, storeLogCategory(), QStringLiteral("Payload is empty"),
                 Log::createLogParameter(QStringLiteral("event"), event.value(QStringLiteral("event")).toString()));
        return;
    }
    // The payload is JSON text with the members "key" and "last_time", the latter being the time
    // the writer passed to its command.
    const QVariantMap payloadMap = jsonToMap(payload);
    const quint64 time = payloadMap.value(QStringLiteral("last_time")).toULongLong();
    const QString key = payloadMap.value(QStringLiteral("key")).toString();
    {
        // The echo of a write of ours is known, also when it overtakes the
        // writer recording the time or comes after a later write of ours.
        std::unique_lock locker(m_cacheLock);
        // Suppose we wrote at 1000 and 1005 and the change time is already 1005. The echo of 1000
        // would look foreign by that time alone; finding it in the list avoids a needless re-read.
        // find() is used so that paths we never wrote get no entry.
        const auto own = m_unechoedTimes.find(key);
        if (own != m_unechoedTimes.end() && own->removeOne(time))
            return;
        // Catches a time that is no longer in the list but is the latest one known, for example
        // the same event delivered twice.
        if (m_lastTimes.value(key, 0) == time)
            return;
    }
    // Outside the block above because it takes the cache lock itself; calling it with the lock
    // held would deadlock.
    ApplyConfigurationFromDatabase(key);
    setLastTime(key, time);
    TESK_LOG(Log::INFO, 4364, storeLogCategory(), QStringLiteral("BaseConfig notification"),
             Log::createLogParameter(QStringLiteral("payloadMap"), QVariant(payloadMap)));
}

void BaseConfig::removeConfigValueInCache(const QString& key)
{
    std::unique_lock locker(m_cacheLock);
    m_cache.remove(key);
    // Marks the item reads begun so far as outdated: with read 7 still running the entry becomes
    // 7, and 7 > 7 fails, so that read cannot bring the dropped list back. Plain parameters are
    // not affected, as only refreshExternalItems() looks at these numbers.
    m_storedReads.insert(key, m_lastRead);
}

QMap<QString, quint64> BaseConfig::getLastTime() const
{
    std::shared_lock locker(m_cacheLock);
    return m_lastTimes;
}

bool BaseConfig::setSecret(const QString& name, const QString& secret)
{
    QVariant result;
    QString error;
    if (invoke(QStringLiteral("setup.setSecret"), QVariantList{name, secret}, result, error))
        return true;
    // The entry carries only the error; neither the name nor the secret is added to it.
    // getSecret() and deleteSecret() do the same.
    TESK_LOG(Log::WARNING, 4367, storeLogCategory(), QStringLiteral("Set shared secret failed"),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

QString BaseConfig::getSecret(const QString& name)
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("setup.getSecret"), QVariantList{name}, result, error)) {
        TESK_LOG(Log::WARNING, 4365, storeLogCategory(), QStringLiteral("Query shared secret failed from database"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }
    // Taken as a flat list whose first entry is the secret, not as rows of columns like the
    // results firstValue() reads.
    const QVariantList values = result.toList();
    if (values.isEmpty()) {
        TESK_LOG(Log::INFO, 4366, storeLogCategory(), QStringLiteral("Query shared secret failed"));
        return {};
    }
    return values.first().toString();
}

bool BaseConfig::deleteSecret(const QString& name)
{
    QVariant result;
    QString error;
    if (invoke(QStringLiteral("setup.deleteSecret"), QVariantList{name}, result, error))
        return true;
    TESK_LOG(Log::WARNING, 4368, storeLogCategory(), QStringLiteral("Delete a row from shared secret failed"),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

bool BaseConfig::testDbConnection()
{
    QVariant result;
    QString error;
    int code = 0;
    if (invoke(QStringLiteral("setup.testDbConnection"), QVariantList(), result, error, &code, true))
        return true;
    TESK_LOG(Extension::besideDatabaseOutage(Log::WARNING), 4369, storeLogCategory(),
             QStringLiteral("Query failed from database"),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

bool BaseConfig::changePasswdPgUser(const QString& user, const QString& password)
{
    QVariant result;
    QString error;
    int code = 0;
    if (invoke(QStringLiteral("setup.changePasswdPgUser"), QVariantList{user, password}, result, error, &code, true))
        return true;
    TESK_LOG(Log::WARNING, 4456, storeLogCategory(), QStringLiteral("Query failed from database"),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

void BaseConfig::exportConfig(const QVariantList& arguments, QVariantList& rows, QString& error)
{
    QVariant result;
    // The parentheses copy the list, so its entries become the arguments of the command. Braces
    // could instead make a list with the whole list as its single entry.
    if (invoke(QStringLiteral("setup.exportConfig"), QVariantList(arguments), result, error)) {
        rows = result.toList();
        return;
    }
    TESK_LOG(Log::WARNING, 4639, storeLogCategory(), QStringLiteral("Cannot export config"),
             Log::createLogParameter(QStringLiteral("error"), error));
}

void BaseConfig::importConfig(const QString& table, const QVariantList& columns, const QVariantList& values,
                              QString& error)
{
    // Checked before anything is sent, since table and column names go to the command as given.
    // The command gets three arguments, with columns and values each nested as one list.
    const QString refusal = importRefusal(table, columns);
    QVariant result;
    if (!refusal.isEmpty())
        error = refusal;
    else if (invoke(QStringLiteral("setup.importConfig"), QVariantList{table, columns, values}, result, error))
        return;
    // Reached by a refusal as well as by a failed command; in both cases error tells the caller
    // why. The values of the row are left out of the log.
    TESK_LOG(Log::WARNING, 4637, storeLogCategory(), QStringLiteral("Cannot import config"),
             Log::createLogParameter(QStringLiteral("error"), error));
}

void BaseConfig::callImportFuction(const QString& command, const QVariantList& arguments, QString& error)
{
    // Must stay ahead of invoke(), which would otherwise run whatever command name the caller
    // passed.
    const QString refusal = functionRefusal(command, arguments);
    QVariant result;
    if (!refusal.isEmpty())
        error = refusal;
    else if (invoke(command, QVariantList(arguments), result, error))
        return;
    TESK_LOG(Log::WARNING, 4638, storeLogCategory(), QStringLiteral("Error when executing the function"),
             Log::createLogParameter(QStringLiteral("sqlFunction"), command),
             Log::createLogParameter(QStringLiteral("arguments"), maskSecrets(arguments)),
             Log::createLogParameter(QStringLiteral("error"), error));
}

QString BaseConfig::FetchExternalItems(const QString& key)
{
    static const QMap<QString, QString> config_statement_map = {
        {SCANNERS_KEY, QStringLiteral("setup.fetchExternalScanners")},
        {ACTIONS_KEY, QStringLiteral("setup.fetchExternalActions")},
    };
    QVariant result;
    // Filled in beforehand for a path that is not in the map: the condition below then stops
    // before invoke(), and the log would have no reason to show.
    QString error = QStringLiteral("'%1' holds no external items").arg(key);
    const QString command = config_statement_map.value(key);
    if (command.isEmpty() || !invoke(command, QVariantList(), result, error)) {
        TESK_LOG(Log::WARNING, 4898, storeLogCategory(), QStringLiteral("Fetch external items failed from database"),
                 Log::createLogParameter(QStringLiteral("config_key"), key),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }
    QVariantList items;
    // Columns are taken by position, so the order id, name, command, cmd_hash must match what the
    // fetch command returns. The row [3, "scan", "run.sh", "ab"] becomes an item with "id" as the
    // text "3"; a column missing from a short row becomes an empty text.
    for (const QVariant& row : result.toList()) {
        const QVariantList columns = row.toList();
        items.append(QVariantMap{
            {QStringLiteral("id"), columns.value(0).toString()},
            {QStringLiteral("name"), columns.value(1).toString()},
            {QStringLiteral("command"), columns.value(2).toString()},
            {QStringLiteral("cmd_hash"), columns.value(3).toString()},
        });
    }
    // With no rows this is still a document, holding an empty list, which lets callers tell an
    // empty table from the null text of a failed read.
    return mapToJson({{g_external_key_map.value(key).toString(), items}});
}

bool BaseConfig::InsertExternalItem(const QString& key, const QString& item)
{
    static const QMap<QString, QString> config_statement_map = {
        {SCANNERS_KEY, QStringLiteral("setup.addExternalScanner")},
        {ACTIONS_KEY, QStringLiteral("setup.addExternalAction")},
    };
    const QVariantMap map = jsonToMap(item);
    // Stored as texts, as the validators read them: a name sent as a number
    // is its digits.
    const QString command = map.value(QStringLiteral("command")).toString();
    // Computed here from the command actually stored, so the two cannot disagree whatever hash the
    // sender supplied.
    const QString hash = hashString(command, QCryptographicHash::Sha256);
    QVariant result;
    QString error;
    if (!invoke(config_statement_map.value(key),
                QVariantList{map.value(QStringLiteral("name")).toString(), command, hash}, result, error)) {
        TESK_LOG(Log::WARNING, 4895, storeLogCategory(), QStringLiteral("Insert external item failed from database"),
                 Log::createLogParameter(QStringLiteral("config_key"), key),
                 Log::createLogParameter(QStringLiteral("value"), loggableText(item)),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // The list is read again and not patched, because the new item's id is not among the values we
    // sent. The result is true even if this read fails, since the item is already stored. No write
    // time is recorded beforehand, so the event for our own insert simply causes one more refresh.
    refreshExternalItems(key, currentTime());
    return true;
}

bool BaseConfig::UpdateExternalItem(const QString& key, const QString& item)
{
    static const QMap<QString, QString> config_statement_map = {
        {SCANNERS_KEY, QStringLiteral("setup.updateExternalScanner")},
        {ACTIONS_KEY, QStringLiteral("setup.updateExternalAction")},
    };
    const QVariantMap map = jsonToMap(item);
    const QString command = map.value(QStringLiteral("command")).toString();
    const QString hash = hashString(command, QCryptographicHash::Sha256);
    QVariant result;
    QString error;
    // The id travels as text in the documents and is turned back into a number: "3" becomes 3. A
    // missing or non-numeric id becomes 0.
    if (!invoke(config_statement_map.value(key),
                QVariantList{map.value(QStringLiteral("id")).toInt(), map.value(QStringLiteral("name")).toString(),
                             command, hash},
                result, error)) {
        TESK_LOG(Log::WARNING, 4896, storeLogCategory(), QStringLiteral("Update external item failed from database"),
                 Log::createLogParameter(QStringLiteral("config_key"), key),
                 Log::createLogParameter(QStringLiteral("value"), loggableText(item)),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // The command ran but no item has this id; the cached list is still right and is not read
    // again.
    if (!changedRows(result)) {
        TESK_LOG(Log::INFO, 4897, storeLogCategory(), QStringLiteral("Update external item failed, no affected rows"),
                 Log::createLogParameter(QStringLiteral("config_key"), key));
        return false;
    }
    refreshExternalItems(key, currentTime());
    return true;
}

bool BaseConfig::removeExternalItem(const QString& key, int id)
{
    static const QMap<QString, QString> config_statement_map = {
        {SCANNERS_KEY, QStringLiteral("setup.removeExternalScanner")},
        {ACTIONS_KEY, QStringLiteral("setup.removeExternalAction")},
    };
    QVariant result;
    QString error;
    if (!invoke(config_statement_map.value(key), QVariantList{id}, result, error)) {
        TESK_LOG(Log::WARNING, 4899, storeLogCategory(), QStringLiteral("Remove external item failed from database"),
                 Log::createLogParameter(QStringLiteral("config_key"), key),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    // Reached whenever the command succeeded; the number of removed rows is not looked at, unlike
    // in UpdateExternalItem().
    refreshExternalItems(key);
    return true;
}

void BaseConfig::UpdateExtItemInCache(const QString& key)
{
    refreshExternalItems(key);
}

QString BaseConfig::cached(const QString& key, bool* found) const
{
    std::shared_lock locker(m_cacheLock);
    // The text is copied out before the lock is released, so the caller's string stays valid when
    // the entry is replaced or removed later.
    const auto it = m_cache.constFind(key);
    *found = it != m_cache.constEnd();
    return *found ? *it : QString();
}

void BaseConfig::storeInCache(const QString& key, const QString& text, bool onlyIfAbsent)
{
    std::unique_lock locker(m_cacheLock);
    // The test and the insertion share one exclusive lock; a separate cached() call before storing
    // would let another thread's newer text slip in between and be overwritten.
    if (onlyIfAbsent && m_cache.contains(key))
        return;
    m_cache.insert(key, text);
}

void BaseConfig::storeChange(const QString& key, const QString& text, quint64 time)
{
    std::unique_lock locker(m_cacheLock);
    // Time and text change under one lock, so no other holder of the lock sees the new time beside
    // the old text.
    m_lastTimes.insert(key, time);
    m_cache.insert(key, text);
}

QString BaseConfig::refreshExternalItems(const QString& key, std::optional<quint64> time)
{
    quint64 read = 0;
    {
        std::unique_lock locker(m_cacheLock);
        // The number is drawn before the query starts, so a higher number means a later start. The
        // lock is dropped during the query, and other reads may start and finish meanwhile.
        read = ++m_lastRead;
    }
    const QString document = FetchExternalItems(key);
    std::unique_lock locker(m_cacheLock);
    // Recorded even if the document is not cached below, because the write it belongs to has taken
    // place either way.
    if (time)
        m_lastTimes.insert(key, *time);
    // If read 4 starts, read 5 starts and stores its list, and read 4 ends last, then 4 > 5 fails
    // and the newer list stays. The caller of read 4 still gets the document it read.
    if (read > m_readFloor && read > m_storedReads.value(key, 0)) {
        m_cache.insert(key, document);
        m_storedReads.insert(key, read);
    }
    return document;
}

void BaseConfig::setLastTime(const QString& key, quint64 time)
{
    std::unique_lock locker(m_cacheLock);
    m_lastTimes.insert(key, time);
}

void BaseConfig::beginWrite(const QString& key, quint64 time)
{
    constexpr int KeptPerKey = 16;
    std::unique_lock locker(m_cacheLock);
    // The first write of a path creates its list here. Times are appended, so the front is the
    // earliest recorded and is the one given up when a 17th arrives; an echo of it is then treated
    // like a foreign change unless it is the latest known time.
    QList<quint64>& times = m_unechoedTimes[key];
    if (times.size() >= KeptPerKey)
        times.removeFirst();
    times.append(time);
}

void BaseConfig::endWrite(const QString& key, quint64 time)
{
    std::unique_lock locker(m_cacheLock);
    // Removes one occurrence only: if two writes share the time 1000 and one fails, [1000, 1000]
    // becomes [1000] and the other's echo is still recognised.
    m_unechoedTimes[key].removeOne(time);
}

} // namespace tesk::rest
