/*
 * Holds the current configuration document and takes changes to it along one path. A change is
 * built on a copy of the document, checked where it brings new values, run through the store
 * pre-processors and offered through newConfiguration_signal; once accepted, it is loaded again
 * and becomes m_current. loadNewConfigurationVariant() instead takes a document over without
 * offering it. Access to m_current is gathered on the owner thread, while locks guard the
 * pre-processors, the generators and the rule cache, which other threads reach directly. A
 * generation counter keeps stale rule listings out of that cache.
 */
#include "schemaconfig/schemaconfig.h"

#include "common/extension/auditlog.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/workflowoptionvalidator.h"
#include "schemaconfig/logcategory.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "schemaconfig/schemaconfigupgrader.h"
#include "schemaconfig/schematree.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QtNumeric>

#include <algorithm>

namespace tesk::schemaconfig {

namespace {

// The schema document gives its version under this key, value documents give theirs under
// SCHEMA_VERSION_KEY.
const QString SCHEMA_DOCUMENT_VERSION_KEY = QStringLiteral("version");

// Keys an item change may not send: the store keeps them.
const QList<QString>& reservedItemKeys()
{
    // createItem() drops these keys from the values it is given, while modifyItem() refuses values
    // that contain them.
    static const QList<QString> keys{ID_KEY, ACTIVE_KEY, MUTABLE_KEY, LAST_MODIFIED_KEY};
    return keys;
}

// The audit entries of the store: system "config", module the item type or
// page path (the import's is "config"), submodule the action.
const QString CREATE_ACTION = QStringLiteral("create");
const QString EDIT_ACTION = QStringLiteral("edit");
const QString DELETE_ACTION = QStringLiteral("delete");
const QString REORDER_ACTION = QStringLiteral("reorder");
const QString IMPORT_ACTION = QStringLiteral("import");
const QString AUDIT_SYSTEM = QStringLiteral("config");
const QString IMPORT_AUDIT_TYPE = QStringLiteral("config");

constexpr unsigned long INITIALIZED_POLL_MS = 10;

// Shown items do not tell whether they are active: only active ones are shown.
class ItemCleaner : public SchemaConfig::PreProcessor
{
public:
    // checkItem() relies on this removal too: it strips the other store-kept keys itself, but not
    // this one.
    QVariantMap process(const QVariantMap& item) override
    {
        QVariantMap cleaned = item;
        cleaned.remove(ACTIVE_KEY);
        return cleaned;
    }
};

QVariantMap readSchemaDocument(const QString& schemaPath)
{
    try {
        return jsonToMap(readTextDocument(schemaPath));
    } catch (const Exception&) {
        // Logged here because the exception below carries neither the path nor the cause.
        TESK_LOG(Log::ERROR, 1607, baseLogCategory(), QStringLiteral("Unable to read schema from path"),
                 Log::createLogParameter(QStringLiteral("schemaPath"), schemaPath));
        throw Exception(QStringLiteral("Error to initialize configuration"), 0);
    }
}

QVariantMap readValueDocument(const QString& defaultsPath)
{
    try {
        return jsonToMap(readTextDocument(defaultsPath));
    } catch (const Exception&) {
        // The store then starts from the schema's declared defaults.
        return {};
    }
}

double schemaVersion(const QVariantMap& schema)
{
    return schema.value(SCHEMA_DOCUMENT_VERSION_KEY).toDouble();
}

quint64 idOf(const QVariant& item)
{
    // An item without a readable id gives 0, which createItem() does not hand out.
    return item.toMap().value(ID_KEY).toULongLong();
}

bool isActiveItem(const QVariantMap& item)
{
    // A missing flag counts as inactive, which is why createItem() and prepareImport() write it.
    return item.value(ACTIVE_KEY, false).toBool();
}

bool isMutableItem(const QVariantMap& item)
{
    // A missing flag counts as mutable; it takes an explicit false to protect an item.
    return item.value(MUTABLE_KEY, true).toBool();
}

// Equal as JSON, so that 1 and 1.0 are the same value.
bool sameContent(const QVariantMap& a, const QVariantMap& b)
{
    return QJsonObject::fromVariantMap(a) == QJsonObject::fromVariantMap(b);
}

qsizetype indexOfItem(const QVariantList& items, quint64 id)
{
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (idOf(items.at(i)) == id)
            return i;
    }
    return -1;
}

QString itemName(const QVariantMap& item, quint64 id)
{
    const QString name = item.value(NAME_KEY).toString();
    // A nameless item appears in the audit under its id, so item 7 is shown as "7".
    return name.isEmpty() ? QString::number(id) : name;
}

QVariantMap entryAt(const QVariantMap& document, const QString& path)
{
    // Pages sit in one flat map keyed by their full path, so a nested page takes a single look-up.
    // A missing member at any step gives an empty map.
    return document.value(CONFIG_KEY).toMap().value(path).toMap();
}

QVariantMap withEntry(QVariantMap document, const QString& path, const QVariantMap& entry)
{
    // A map inside a QVariant cannot be edited in place, so it is taken out, changed and put back.
    // The document is a copy as well, so m_current stays as it was if the save is refused.
    QVariantMap config = document.value(CONFIG_KEY).toMap();
    config.insert(path, entry);
    document.insert(CONFIG_KEY, config);
    return document;
}

// Runs fn on each list page's items of the document and puts back what it returns.
QVariantMap withEachList(QVariantMap document, const SchemaTree& tree,
                         const std::function<QVariantList(const QString& type, const QVariantList& items)>& fn)
{
    QVariantMap config = document.value(CONFIG_KEY).toMap();
    for (const SchemaNode* page : tree.valuePages()) {
        // A list page that the document lacks stays absent and does not gain an empty list.
        if (page->kind != NodeKind::CrudPage || !config.contains(page->path))
            continue;
        QVariantMap entry = config.value(page->path).toMap();
        // The page's id, not its path, is what fn receives as the item type. Other members of the
        // entry, such as its order, are kept.
        entry.insert(ITEMS_KEY, fn(page->id, entry.value(ITEMS_KEY).toList()));
        config.insert(page->path, entry);
    }
    document.insert(CONFIG_KEY, config);
    return document;
}

QVariantMap withoutSerial(QVariantMap document)
{
    // The serial grows with each save, so an import that changes nothing would look like a change
    // if it were compared.
    document.remove(CONFIG_SERIAL_KEY);
    return document;
}

// Takes ownership of an object that may be registered several times, for instance one
// pre-processor for two item types; owning it once per registration would delete it twice. Search
// and insertion share the lock, so two threads cannot both add the same object.
template<typename T>
void adoptOnce(std::mutex& lock, std::vector<std::unique_ptr<T>>& owned, T* object)
{
    std::lock_guard locker(lock);
    const bool known = std::any_of(owned.cbegin(), owned.cend(), [&](const auto& kept) { return kept.get() == object; });
    if (!known)
        owned.emplace_back(object);
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// The stored values with the given ones assigned, then checked (the check
// may complete them); false with "SAME" when nothing would change, or with
// the text of the check's refusal.
bool assignValues(const QVariantMap& stored, const QVariantMap& values, const std::function<void(QVariantMap&)>& check,
                  QVariantMap* changed, QString* error)
{
    *changed = stored;
    // Keys that are not sent keep their stored value: assigning b = 3 to a = 1, b = 2 gives a = 1,
    // b = 3. No key can be removed this way.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        changed->insert(it.key(), it.value());
    // Compared before the check runs, because values the check fills in would make an unchanged
    // item look changed.
    if (sameContent(*changed, stored)) {
        setError(error, SAME_ERROR);
        return false;
    }
    try {
        check(*changed);
    } catch (const Exception& e) {
        // *changed holds the refused values at this point, so callers may use it only after a true
        // result.
        setError(error, e.message());
        return false;
    }
    return true;
}

// A stored item about to change, with the list entry that holds it.
struct ChangeableItem
{
    QString path;
    // The entry, the items and the item are copies. A caller edits the items, puts them into the
    // entry and the entry into the document through withEntry().
    QVariantMap entry;
    QVariantList items;
    // Stays -1 until an item is found, so an unknown type and an unknown id end in the same
    // refusal.
    qsizetype index = -1;
    QVariantMap item;
};

// The item of that type and id when it may change; "404" when there is
// none, "IMMUTABLE" when its "mutable" is false.
bool findChangeable(const QVariantMap& document, const SchemaTree& tree, const QString& type, quint64 id,
                    ChangeableItem* found, QString* error)
{
    const SchemaNode* page = tree.itemPage(type);
    if (page) {
        found->path = page->path;
        found->entry = entryAt(document, page->path);
        found->items = found->entry.value(ITEMS_KEY).toList();
        // Whether the item is active plays no part here, unlike in getStoredItem().
        found->index = indexOfItem(found->items, id);
    }
    if (found->index < 0) {
        setError(error, NOT_FOUND_ERROR);
        return false;
    }
    found->item = found->items.at(found->index).toMap();
    if (!isMutableItem(found->item)) {
        setError(error, IMMUTABLE_ERROR);
        return false;
    }
    return true;
}

} // namespace

SchemaConfig::PreProcessor::~PreProcessor() = default;

bool SchemaConfig::PreProcessor::showsOnly() const
{
    // By default a pre-processor also runs for ItemUse::Record; preProcessItem() skips it there if
    // this is overridden to return true.
    return false;
}

SchemaConfig::SchemaConfigGenerator::~SchemaConfigGenerator() = default;

// Starts with an empty configuration at serial 0. The default values are merely kept in m_values
// and do not take effect until loadDefaultConfig_slot() saves them.
SchemaConfig::SchemaConfig(const QVariantMap& schema, const QVariantMap& values, audit::AuditLog* auditLog)
    : m_schema(schema)
    , m_values(values)
    , m_tree(std::make_unique<SchemaTree>(schema))
    , m_auditLog(auditLog)
    , m_current{{SCHEMA_VERSION_KEY, schemaVersion(schema)}, {CONFIG_SERIAL_KEY, 0}, {CONFIG_KEY, QVariantMap()}}
{
    const QList<QString> types = m_tree->itemTypes();
    // The store owns each cleaner from its registration on. Being registered first, it heads the
    // chain of its type, so later pre-processors see items without the active flag.
    for (const QString& type : types)
        registerDisplayPreProcessor(type, new ItemCleaner);
}

SchemaConfig::SchemaConfig(const QString& schemaPath, const QString& defaultsPath, audit::AuditLog* auditLog)
    : SchemaConfig(readSchemaDocument(schemaPath), readValueDocument(defaultsPath), auditLog)
{
}

SchemaConfig::~SchemaConfig()
{
    // Calls running on the owner thread use the members, so that thread has to end before they are
    // destroyed.
    if (isRunning())
        waitForeverForQuit();
}

void SchemaConfig::init()
{
    m_initialized = true;
}

void SchemaConfig::waitForInitialized() const
{
    // Polls the flag that init() sets, and does not return as long as init() has not run.
    while (!m_initialized)
        QThread::msleep(INITIALIZED_POLL_MS);
}

void SchemaConfig::setConfigUpgrader(SchemaConfigUpgrader* upgrader)
{
    // The earlier chain is its caller's again; deleting it here could pull it
    // from under a caller that still holds it.
    (void)m_upgrader.release();
    m_upgrader.reset(upgrader);
}

void SchemaConfig::registerDisplayPreProcessor(const QString& itemType, PreProcessor* preProcessor)
{
    adoptOnce(m_ownedLock, m_ownedPreProcessors, preProcessor);
    {
        // The pre-processor is appended before the cache is dropped. In the reverse order, a
        // listing made in between would be cached without it and stay.
        std::unique_lock locker(m_displayLock);
        m_displayPreProcessors[itemType].append(preProcessor);
    }
    // The cached rules, and items read before, were processed without it.
    dropRuleCache();
}

void SchemaConfig::registerStorePreProcessor(const QString& itemType, PreProcessor* preProcessor)
{
    // The rule cache is left alone, since listings do not run the store pre-processors.
    adoptOnce(m_ownedLock, m_ownedPreProcessors, preProcessor);
    std::unique_lock locker(m_storeLock);
    m_storePreProcessors[itemType].append(preProcessor);
}

void SchemaConfig::registerSchemaConfigGenerator(const QString& name, SchemaConfigGenerator* generator)
{
    adoptOnce(m_ownedLock, m_ownedGenerators, generator);
    std::unique_lock locker(m_configLock);
    // A generator of the same name is replaced but stays owned, so a getSchema() that has already
    // copied its pointer can still call it.
    m_generators.insert(name, generator);
}

QVariantMap SchemaConfig::getSchema(bool configOnly) const
{
    // The generators run on a copy of the map and outside the lock, so one that takes long, or
    // registers another, does not block on it.
    QMap<QString, SchemaConfigGenerator*> generators;
    {
        std::shared_lock locker(m_configLock);
        generators = m_generators;
    }
    // A generated member replaces the declared one of the same name in this copy; m_schema stays
    // as it was read.
    QVariantMap config = m_schema.value(CONFIG_KEY).toMap();
    for (auto it = generators.cbegin(); it != generators.cend(); ++it)
        config.insert(it.key(), it.value()->generate());
    if (configOnly)
        return {{CONFIG_KEY, config}};
    QVariantMap schema = m_schema;
    schema.insert(CONFIG_KEY, config);
    return schema;
}

QVariantMap SchemaConfig::preProcessItem(const QString& type, const QVariantMap& item, ItemUse use) const
{
    // The list is copied rather than held locked while it runs: a
    // pre-processor may read other items, which pre-processes them again.
    QList<PreProcessor*> chain;
    {
        std::shared_lock locker(m_displayLock);
        chain = m_displayPreProcessors.value(type);
    }
    QVariantMap result = item;
    // An item without a change time gets 0 before the chain runs, so the first pre-processor finds
    // the key present.
    if (!result.contains(LAST_MODIFIED_KEY))
        result.insert(LAST_MODIFIED_KEY, 0);
    // Each pre-processor works on the previous one's result, in the order of registration.
    for (PreProcessor* preProcessor : std::as_const(chain)) {
        if (use == ItemUse::Record && preProcessor->showsOnly())
            continue;
        result = preProcessor->process(result);
    }
    return result;
}

QVariantMap SchemaConfig::preProcessConfigBeforeSave(const QVariantMap& document) const
{
    QMap<QString, QList<PreProcessor*>> chains;
    {
        std::shared_lock locker(m_storeLock);
        chains = m_storePreProcessors;
    }
    // Taken once, so that all items stamped in this save carry the same time.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    return withEachList(document, *m_tree, [&](const QString& type, QVariantList items) {
        const QList<PreProcessor*> chain = chains.value(type);
        for (QVariant& item : items) {
            QVariantMap processed = item.toMap();
            for (PreProcessor* preProcessor : chain)
                processed = preProcessor->process(processed);
            // Items that have a time keep it. modifyItem() removes the key from the item it
            // changed, so that one gets a new time while its neighbours keep theirs.
            if (!processed.contains(LAST_MODIFIED_KEY))
                processed.insert(LAST_MODIFIED_KEY, now);
            item = processed;
        }
        return items;
    });
}

QVariantMap SchemaConfig::createValueJson(const QVariantMap& document, ValueOptions options) const
{
    const QVariantMap processed = withEachList(document, *m_tree, [&](const QString& type, const QVariantList& items) {
        QVariantList taken;
        for (const QVariant& item : items) {
            const QVariantMap map = item.toMap();
            // Tested on the unprocessed item, because the ItemCleaner removes the very flag this
            // test reads.
            if (options.testFlag(ActiveItemsOnly) && !isActiveItem(map))
                continue;
            taken.append(options.testFlag(DisplayProcessed) ? preProcessItem(type, map) : map);
        }
        return taken;
    });
    // The result is put together from these three members, so anything else at the top of the
    // document is left out.
    return {{SCHEMA_VERSION_KEY, processed.value(SCHEMA_VERSION_KEY)},
        {CONFIG_SERIAL_KEY, processed.value(CONFIG_SERIAL_KEY)}, {CONFIG_KEY, processed.value(CONFIG_KEY)}};
}

QVariantMap SchemaConfig::getDefaultConfig() const
{
    // Does without the item checks of stage(), which loadDefaultConfig_slot() goes through.
    return loadValues(m_values);
}

QVariantMap SchemaConfig::loadValues(const QVariantMap& values) const
{
    if (!values.contains(SCHEMA_VERSION_KEY))
        throw Exception(QStringLiteral("Schema version is missing"), 0);
    const double current = schemaVersion(m_schema);
    const double version = values.value(SCHEMA_VERSION_KEY).toDouble();
    QVariantMap document = values;
    // Versions are doubles, so a mere rounding difference must not count as another version. With
    // a schema at 1.2, a document at 1.1 is upgraded and one at 1.3 is refused.
    if (!qFuzzyCompare(version, current)) {
        if (version > current)
            throw Exception(
                QStringLiteral("Configuration version is too new, max supported version: %1").arg(current, 0, 'g', -1),
                0);
        document = upgradeConfiguration(values, m_schema);
    }

    // Taken from getSchema() and not from m_schema, so that generated members take part in
    // loading.
    const QVariantMap schemaConfig = getSchema(true).value(CONFIG_KEY).toMap();
    QVariantMap config = document.value(CONFIG_KEY).toMap();
    for (const SchemaNode* page : m_tree->valuePages()) {
        const QVariantMap entry = loadPageEntry(*page, config.value(page->path).toMap(), schemaConfig);
        // A page the document lacks is added only if loading it yields something; one that is
        // present is replaced even by an empty entry.
        if (!entry.isEmpty() || config.contains(page->path))
            config.insert(page->path, entry);
    }
    // Fixes the types of version and serial whatever the input used; a document without a serial
    // gets 0.
    return {{SCHEMA_VERSION_KEY, document.value(SCHEMA_VERSION_KEY).toDouble()},
        {CONFIG_SERIAL_KEY, document.value(CONFIG_SERIAL_KEY).toInt()}, {CONFIG_KEY, config}};
}

QVariantMap SchemaConfig::upgradeConfiguration(const QVariantMap& values, const QVariantMap& schema) const
{
    // Without an upgrader, an older document is refused and not loaded as it is.
    if (!m_upgrader)
        throw Exception(QStringLiteral("Can't upgrade configuration"), 0);
    return m_upgrader->upgradeConfiguration(schemaVersion(schema), values);
}

QVariantMap SchemaConfig::stage(const QVariantMap& values) const
{
    // Works on a document of its own and leaves m_current alone, so a bad document can be refused
    // before anything is stored or put to use.
    const QVariantMap loaded = loadValues(values);
    // Rules name workflows of the same document.
    const ItemLookup lookup = [&](const QString& type, quint64 id) -> QVariantMap {
        const SchemaNode* page = m_tree->itemPage(type);
        if (!page)
            return {};
        const QVariantList items = entryAt(loaded, page->path).value(ITEMS_KEY).toList();
        const qsizetype index = indexOfItem(items, id);
        return index < 0 ? QVariantMap() : items.at(index).toMap();
    };
    // Fetched once for the whole document, since getSchema() runs the generators each time.
    const QVariantMap schemaConfig = getSchema(true).value(CONFIG_KEY).toMap();
    // Used as a plain loop: the items come back unchanged and the result is dropped. The first
    // item that fails ends the staging with its exception.
    withEachList(loaded, *m_tree, [&](const QString& type, const QVariantList& items) {
        for (const QVariant& item : items)
            checkItem(type, item.toMap(), lookup, schemaConfig);
        return items;
    });
    return loaded;
}

void SchemaConfig::validateItem(const QString& type, const QVariantMap& item)
{
    // Looks in the current document, whereas stage() looks in the one being loaded. createItem()
    // and modifyItem() get here while already on the owner thread, so callOnOwnerThread() has to
    // run such a call in place; waiting for the thread's queue would block for good.
    const ItemLookup lookup = [this](const QString& listType, quint64 id) {
        return callOnOwnerThread(this, [&] {
            const QVariantList items = lookupItems(listType).items;
            const qsizetype index = indexOfItem(items, id);
            return index < 0 ? QVariantMap() : items.at(index).toMap();
        });
    };
    checkItem(type, item, lookup, getSchema(true).value(CONFIG_KEY).toMap());
}

void SchemaConfig::checkItem(const QString& type, const QVariantMap& item, const ItemLookup& lookup,
                             const QVariantMap& schemaConfig) const
{
    const SchemaNode* page = m_tree->itemPage(type);
    if (!page)
        throw Exception(QStringLiteral("Unknown item type: %1").arg(type), 0);
    QVariantMap shown = preProcessItem(type, item);
    shown.remove(ID_KEY);
    shown.remove(MUTABLE_KEY);
    shown.remove(LAST_MODIFIED_KEY);
    // Called for its exceptions. The returned values are not used, so an item is stored as given,
    // unlike a page in modifyPage().
    checkedValues(*page, shown, schemaConfig);

    if (type != RULE_TYPE || !shown.contains(OPTION_VALUES_KEY))
        return;
    const quint64 workflowId = shown.value(WORKFLOW_ID_KEY).toULongLong();
    const QVariantMap workflow = lookup(WORKFLOW_TYPE, workflowId);
    // Without the workflow there are no option descriptions to check against, so the rule's option
    // values pass.
    if (workflow.isEmpty())
        return;
    // The options are read from the shown form of the workflow, so whatever its display
    // pre-processors do to them counts here too.
    const QVariantList options = preProcessItem(WORKFLOW_TYPE, workflow).value(WF_OPTIONS_KEY).toList();
    // createValidator() hands over ownership, and answers null for an empty option list; the
    // option values then pass unchecked.
    const std::unique_ptr<rest::WorkflowOptionValidator::Validator> validator(
        rest::WorkflowOptionValidator::createValidator(QJsonArray::fromVariantList(options)));
    QString refused;
    // The final false means that a rule may leave options out, but may not name one the workflow
    // does not describe.
    if (validator
        && !validator->validate(QJsonObject::fromVariantMap(shown.value(OPTION_VALUES_KEY).toMap()), &refused, false))
        throw Exception(QStringLiteral("Invalid item for type: %1, \"%2\" does not fit the options of workflow %3%4")
                            .arg(type, OPTION_VALUES_KEY, QString::number(workflowId),
                                 refused.isEmpty() ? QString() : QStringLiteral(": \"%1\"").arg(refused)),
                        0);
}

// Must run on the owner thread, because it reads m_current without a lock.
SchemaConfig::Lookup SchemaConfig::lookupItems(const QString& type) const
{
    Lookup lookup;
    {
        // The generation is read before the items. A change in between then makes the number too
        // old, which merely keeps listItems() from caching; read afterwards, it could pass off old
        // items as current.
        std::lock_guard locker(m_ruleCacheLock);
        lookup.generation = m_generation;
    }
    const SchemaNode* page = m_tree->itemPage(type);
    if (!page)
        return lookup;
    lookup.found = true;
    // The current document was loaded, which put its items in their order.
    lookup.items = entryAt(m_current, page->path).value(ITEMS_KEY).toList();
    return lookup;
}

QVariantMap SchemaConfig::getItem(const QString& type, quint64 id, ItemUse use)
{
    // Just the look-up runs on the owner thread; the pre-processing below happens on the caller's,
    // so a slow pre-processor does not hold up changes.
    const QVariantMap item = getStoredItem(type, id);
    return item.isEmpty() ? item : preProcessItem(type, item, use);
}

QVariantMap SchemaConfig::getStoredItem(const QString& type, quint64 id)
{
    return callOnOwnerThread(this, [&] {
        const QVariantList items = lookupItems(type).items;
        // Goes on past an inactive item with this id, where indexOfItem() would stop at the first
        // match.
        for (const QVariant& candidate : items) {
            const QVariantMap map = candidate.toMap();
            if (idOf(map) == id && isActiveItem(map))
                return map;
        }
        return QVariantMap();
    });
}

QList<QVariant> SchemaConfig::listItems(const QString& type, bool* ok)
{
    const bool cached = type == RULE_TYPE;
    if (cached) {
        std::lock_guard locker(m_ruleCacheLock);
        if (m_ruleCache) {
            if (ok)
                *ok = true;
            return *m_ruleCache;
        }
    }
    // The cache lock must be free here, because lookupItems() takes it on the owner thread while
    // this thread waits.
    const Lookup lookup = callOnOwnerThread(this, [&] { return lookupItems(type); });
    if (ok)
        *ok = lookup.found;
    QList<QVariant> result;
    result.reserve(lookup.items.size());
    for (const QVariant& item : lookup.items)
        result.append(preProcessItem(type, item.toMap()));
    // A type without a list is not cached, since a cached answer sets *ok to true. A listing
    // looked up at generation 4 is returned but not kept if the generation is 5 by now.
    if (cached && lookup.found) {
        std::lock_guard locker(m_ruleCacheLock);
        // A load since the look-up made this listing stale.
        if (lookup.generation == m_generation)
            m_ruleCache = result;
    }
    return result;
}

void SchemaConfig::activate(const QVariantMap& loaded)
{
    m_current = loaded;
    // The order matters: dropped before the new document is in place, the cache could be refilled
    // from the old one. The signal comes last, so that its receivers find the new state.
    dropRuleCache();
    Q_EMIT configurationChanged_signal();
}

quint64 SchemaConfig::generation() const
{
    std::lock_guard locker(m_ruleCacheLock);
    return m_generation;
}

void SchemaConfig::dropRuleCache()
{
    std::lock_guard locker(m_ruleCacheLock);
    // Raised and cleared under one lock, so listItems() cannot put an old listing back in between.
    ++m_generation;
    m_ruleCache.reset();
}

bool SchemaConfig::save(QVariantMap document, bool skipHistory)
{
    // Counts on from the current document, not from the given one: an import carrying serial 3
    // over a current serial 8 is saved as 9.
    document.insert(CONFIG_SERIAL_KEY, m_current.value(CONFIG_SERIAL_KEY).toInt() + 1);
    return offer(document, skipHistory);
}

bool SchemaConfig::offer(const QVariantMap& document, bool skipHistory)
{
    // Stays false when no receiver answers, so without a connected receiver no change is accepted.
    // The signal carries the address of this local, so receivers must answer before the emit
    // returns; a queued connection would write to it too late.
    bool accepted = false;
    Q_EMIT newConfiguration_signal(mapToJson(document), &accepted, skipHistory);
    if (!accepted)
        return false;
    // Loading puts the items in their order again. If it throws, the document has been accepted
    // while m_current is still the old one; importConfig() then offers the previous document
    // again.
    activate(loadValues(document));
    return true;
}

bool SchemaConfig::saveChange(const QVariantMap& document, QString* error, const std::function<void()>& audit)
{
    bool taken = false;
    // Pre-processing and reloading may throw; callers get the same text for that as for an offer
    // that was not accepted.
    try {
        taken = save(preProcessConfigBeforeSave(document), false);
    } catch (const Exception&) {
        taken = false;
    }
    if (!taken) {
        setError(error, DB_ERROR);
        return false;
    }
    // Runs after the save, so a refused change leaves no audit entry.
    audit();
    setError(error, QString());
    return true;
}

// Changes that concern no single item, such as those of a page, an order or an import, pass 0 as
// the id.
void SchemaConfig::auditChange(const QString& type, quint64 id, const QVariantMap& newValues, const QString& item,
                               const QString& user, const QVariantMap& oldValues, const QString& action) const
{
    if (!m_auditLog)
        return;
    const QList<QList<QVariant>> rows =
        m_auditLog->prepareConfigChangeAuditLog(type, id, newValues, item, user, oldValues, action);
    m_auditLog->insertConfigAuditLog(type, action, user, rows);
}

bool SchemaConfig::createItem(const QString& type, const QVariantMap& values, const QString& user, QString* error,
                              quint64* id)
{
    // The whole change is one call on the owner thread; split up, two creations could read the
    // same highest id and both use the next one.
    return callOnOwnerThread(this, [&] {
        const SchemaNode* page = m_tree->itemPage(type);
        if (!page) {
            setError(error, NOT_FOUND_ERROR);
            return false;
        }
        QVariantMap entry = entryAt(m_current, page->path);
        QVariantList items = entry.value(ITEMS_KEY).toList();
        // Ids 1, 2, 5 give 6 and an empty list gives 1. Gaps are not filled, but once the item
        // with the highest id is deleted, its id may be given out again.
        quint64 highest = 0;
        for (const QVariant& item : std::as_const(items))
            highest = std::max(highest, idOf(item));
        const quint64 newId = highest + 1;

        QVariantMap item = values;
        // The store's own values replace whatever was sent under these keys. The change time stays
        // out until preProcessConfigBeforeSave() stamps it.
        for (const QString& key : reservedItemKeys())
            item.remove(key);
        item.insert(ID_KEY, newId);
        item.insert(ACTIVE_KEY, true);
        item.insert(MUTABLE_KEY, true);
        try {
            validateItem(type, item);
        } catch (const Exception& e) {
            setError(error, e.message());
            return false;
        }
        items.append(item);
        entry.insert(ITEMS_KEY, items);
        // saveChange() calls the audit function before it returns, so capturing the locals by
        // reference is valid.
        const bool saved = saveChange(withEntry(m_current, page->path, entry), error, [&] {
            auditChange(type, newId, item, itemName(item, newId), user, {}, CREATE_ACTION);
        });
        if (saved && id)
            *id = newId;
        return saved;
    });
}

bool SchemaConfig::modifyItem(const QString& type, quint64 id, const QVariantMap& values, const QString& user,
                              QString* error)
{
    return callOnOwnerThread(this, [&] {
        ChangeableItem found;
        if (!findChangeable(m_current, *m_tree, type, id, &found, error))
            return false;
        const QVariantMap& stored = found.item;
        // Collected first, so that the refusal names all of them at once, and tested before the
        // assignment, which would otherwise overwrite the item's id or flags.
        QStringList reserved;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (reservedItemKeys().contains(it.key()))
                reserved.append(it.key());
        }
        if (!reserved.isEmpty()) {
            setError(error, QStringLiteral("Invalid key(s) sent: %1").arg(reserved.join(QStringLiteral(", "))));
            return false;
        }
        QVariantMap changed;
        // The item is checked as a whole with the new values in it, not just the part that was
        // sent.
        if (!assignValues(stored, values, [&](QVariantMap& item) { validateItem(type, item); }, &changed, error))
            return false;
        // Stamped anew on the way to the store.
        changed.remove(LAST_MODIFIED_KEY);
        found.items.replace(found.index, changed);
        found.entry.insert(ITEMS_KEY, found.items);
        // The audit gets the values as sent, not the whole changed item, next to the stored item.
        return saveChange(withEntry(m_current, found.path, found.entry), error, [&] {
            auditChange(type, id, values, itemName(stored, id), user, stored, EDIT_ACTION);
        });
    });
}

bool SchemaConfig::deleteItem(const QString& type, quint64 id, const QString& user, QString* error)
{
    return callOnOwnerThread(this, [&] {
        ChangeableItem found;
        if (!findChangeable(m_current, *m_tree, type, id, &found, error))
            return false;
        const QVariantMap& stored = found.item;
        QVariantMap& entry = found.entry;
        found.items.removeAt(found.index);
        entry.insert(ITEMS_KEY, found.items);
        // The order must not name an item that is gone: with 3, 1, 2, deleting item 1 leaves 3, 2.
        if (entry.contains(ORDER_KEY)) {
            QVariantList order = entry.value(ORDER_KEY).toList();
            order.removeIf([&](const QVariant& ordered) { return ordered.toULongLong() == id; });
            entry.insert(ORDER_KEY, order);
        }
        // Every member of the item goes: each row shows its old value and none.
        QVariantMap removed;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            removed.insert(it.key(), QVariant());
        return saveChange(withEntry(m_current, found.path, entry), error, [&] {
            auditChange(type, id, removed, itemName(stored, id), user, stored, DELETE_ACTION);
        });
    });
}

bool SchemaConfig::reorderItems(const QString& type, const QList<quint64>& order, const QString& user, QString* error)
{
    return callOnOwnerThread(this, [&] {
        const SchemaNode* page = m_tree->itemPage(type);
        if (!page) {
            setError(error, NOT_FOUND_ERROR);
            return false;
        }
        QVariantMap entry = entryAt(m_current, page->path);
        // Read before the new order overwrites it; it is invalid when the list had no order yet.
        const QVariant previous = entry.value(ORDER_KEY);
        QVariantList ids;
        for (const quint64 id : order)
            ids.append(id);
        // The items are not moved here. They take the new order when the save loads the document
        // again.
        entry.insert(ORDER_KEY, ids);
        return saveChange(withEntry(m_current, page->path, entry), error, [&] {
            auditChange(type, 0, {{ORDER_KEY, ids}}, type, user, {{ORDER_KEY, previous}}, REORDER_ACTION);
        });
    });
}

QVariantMap SchemaConfig::getPage(const QString& path, bool* ok)
{
    return callOnOwnerThread(this, [&] {
        // The schema decides whether a page exists, so a known page without stored values is found
        // and gives an empty map.
        const bool found = m_tree->page(path) != nullptr;
        if (ok)
            *ok = found;
        return found ? entryAt(m_current, path).value(VALUES_KEY).toMap() : QVariantMap();
    });
}

bool SchemaConfig::modifyPage(const QString& path, const QVariantMap& values, const QString& user, QString* error)
{
    return callOnOwnerThread(this, [&] {
        const SchemaNode* page = m_tree->page(path);
        if (!page) {
            setError(error, NOT_FOUND_ERROR);
            return false;
        }
        QVariantMap entry = entryAt(m_current, path);
        const QVariantMap stored = entry.value(VALUES_KEY).toMap();
        QVariantMap changed;
        // The checked values are written back, so values the check completes are stored too, while
        // the audit below records what was sent.
        const auto check = [&](QVariantMap& pageValues) {
            pageValues = checkedValues(*page, pageValues, getSchema(true).value(CONFIG_KEY).toMap());
        };
        if (!assignValues(stored, values, check, &changed, error))
            return false;
        entry.insert(VALUES_KEY, changed);
        return saveChange(withEntry(m_current, path, entry), error,
                          [&] { auditChange(path, 0, values, path, user, stored, EDIT_ACTION); });
    });
}

QVariantMap SchemaConfig::exportConfig()
{
    return callOnOwnerThread(this, [&] { return createValueJson(m_current, DisplayProcessed | ActiveItemsOnly); });
}

QVariantMap SchemaConfig::prepareImport(const QVariantMap& configuration) const
{
    // Staging comes first, so a refused document does not reach the store pre-processors.
    const QVariantMap prepared = preProcessConfigBeforeSave(stage(configuration));
    return withEachList(prepared, *m_tree, [](const QString&, QVariantList items) {
        for (QVariant& item : items) {
            QVariantMap map = item.toMap();
            // Exported items carry no active flag and would count as inactive without this. A flag
            // that is present is kept, even when it is false.
            if (!map.contains(ACTIVE_KEY))
                map.insert(ACTIVE_KEY, true);
            item = map;
        }
        return items;
    });
}

bool SchemaConfig::importConfig(const QVariantMap& configuration, const QString& user, QString* error, bool reimport)
{
    return callOnOwnerThread(this, [&] {
        QVariantMap prepared;
        try {
            prepared = prepareImport(configuration);
        } catch (const Exception& e) {
            setError(error, e.message());
            return false;
        }
        // The import has been prepared by now, so both sides are compared in the form the store
        // keeps.
        if (sameContent(withoutSerial(prepared), withoutSerial(m_current))) {
            TESK_LOG(Log::DEBUG, 1609, schemaConfigLogCategory(), QStringLiteral("No change in imported configuration"));
            setError(error, SAME_ERROR);
            return false;
        }

        // Needed for the way back and for the audit, since save() replaces m_current.
        const QVariantMap previous = m_current;
        try {
            // False means that the document was not accepted and nothing changed; an exception
            // means that it was accepted but could not be loaded.
            if (!save(prepared, reimport)) {
                setError(error, SAVE_NEW_ERROR);
                return false;
            }
        } catch (const Exception&) {
            // Stored but not loadable: the store goes back to what it holds.
            bool restored = false;
            try {
                // Goes through offer() and not save(), so the previous document keeps its serial;
                // true asks the receivers to skip the history.
                restored = offer(previous, true);
            } catch (const Exception&) {
                restored = false;
            }
            // The first text says that the previous configuration is back with the receivers, the
            // second that restoring it failed as well.
            setError(error, restored ? SAVE_ERROR : SAVE_BACKUP_ERROR);
            return false;
        }

        if (m_auditLog) {
            // Cleared first, so that this import's own entries stay.
            m_auditLog->clearRecentAuditLogs(AUDIT_SYSTEM, IMPORT_AUDIT_TYPE, IMPORT_ACTION);
            auditChange(IMPORT_AUDIT_TYPE, 0, createValueJson(prepared, {}).value(CONFIG_KEY).toMap(),
                        IMPORT_AUDIT_TYPE, user, createValueJson(previous, {}).value(CONFIG_KEY).toMap(),
                        IMPORT_ACTION);
        }
        setError(error, QString());
        return true;
    });
}

QVariantMap SchemaConfig::upgradeConfiguration(const QVariantMap& values, QString* error)
{
    return callOnOwnerThread(this, [&] {
        try {
            // The staged document is handed back in export form and m_current stays untouched.
            return createValueJson(stage(values), DisplayProcessed | ActiveItemsOnly);
        } catch (const Exception& e) {
            setError(error, e.message());
            return QVariantMap();
        }
    });
}

void SchemaConfig::loadNewConfigurationVariant(const QVariantMap& document)
{
    runOnOwnerThread(this, [&] {
        try {
            // stage() throws before activate() changes anything, so after a failure the previous
            // configuration is still in use and needs no restoring. The document keeps its own
            // serial.
            activate(stage(document));
        } catch (const Exception& e) {
            TESK_LOG(Log::ERROR, 1608, schemaConfigLogCategory(),
                     QStringLiteral("Unable to load configuration, revert to previous one"),
                     Log::createLogParameter(QStringLiteral("error"), e.message()));
        }
    });
}

void SchemaConfig::loadNewConfiguration_slot(const QString& configuration)
{
    // Text that is no JSON object reads as an empty document, which is refused.
    loadNewConfigurationVariant(jsonToMap(configuration));
}

void SchemaConfig::loadDefaultConfig_slot()
{
    runOnOwnerThread(this, [&] {
        // A slot has no caller to report to, so an unaccepted save and an exception both end in
        // the log entry below.
        QString failure;
        try {
            // The defaults take the way of an import: staged, put into export form, prepared and
            // saved under a new serial. Default items not marked active are dropped here, and
            // prepareImport() marks the remaining ones active again.
            const QVariantMap defaults = createValueJson(stage(m_values), DisplayProcessed | ActiveItemsOnly);
            if (!save(prepareImport(defaults), false))
                failure = QStringLiteral("the save was not accepted");
        } catch (const Exception& e) {
            failure = e.message();
        }
        if (!failure.isEmpty()) {
            TESK_LOG(Log::ERROR, 1610, schemaConfigLogCategory(),
                     QStringLiteral("Could not save the default configuration: %1").arg(failure));
        }
    });
}

} // namespace tesk::schemaconfig
