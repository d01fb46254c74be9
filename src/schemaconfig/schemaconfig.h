#pragma once

#include "common/foundation/thread/eventloopthread.h"

#include <QtCore/QFlags>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace tesk::audit {
class AuditLog;
}

namespace tesk::schemaconfig {

class SchemaConfigTestAccess;
class SchemaConfigUpgrader;
class SchemaTree;
struct SchemaNode;

// The configuration described by a schema document: a tree of page groups
// ("pagegroup"), pages ("page") and list pages ("crudpage") whose typed
// fields hold values, and the value document ({"schema-version",
// "config-serial", "config"}) that fills them. "config" maps a page's dotted
// path ("group.page.crudpage") to an entry with its "values" (nested fields
// under dotted keys such as "watermark.text") and, for a list page, its
// "items" with an optional "order" of item ids. A list page's id names the
// type of its items. Items carry "id" (unsigned 64-bit), "active" (an item
// without it counts as inactive), "mutable" (one without it counts as
// mutable) and "last_modified" (milliseconds since the epoch).
//
// Values are checked against their fields when they are loaded: "bool",
// "number" (optional "min", "max"), "select" (its "values" are the choices,
// or a text naming the member of the schema's "config" that holds them in
// "values") and "statictext" (holds no value). Other field types accept any
// value; keys no field declares are kept unchecked. A rule's
// "option_values" must also fit the "wf_options" of the workflow item its
// "workflow_id" names.
//
// The store lives on its own event-loop thread, which owns the current
// document. Item and page reads and changes, export, import, upgrade and
// loading run there: at once when called on that thread or while it is not
// running (calls must then come from one thread at a time), otherwise the
// caller waits for that thread; what they throw reaches the caller.
// Pre-processing and getSchema run on the caller's thread. Registration of
// pre-processors and generators may come from any thread. Each save is
// offered to newConfiguration_signal first and counts only when a handler
// accepts it.
class SchemaConfig : public tesk::EventLoopThread
{
    Q_OBJECT

public:
    // Turns an item into the form it is shown (display) or stored in. Holds
    // no data of the store; process() must leave its argument unchanged and
    // may be called from any thread.
    class PreProcessor
    {
    public:
        virtual ~PreProcessor();
        virtual QVariantMap process(const QVariantMap& item) = 0;
        // True for one whose only change is what a listing shows of the
        // item (a form), which no record read from it holds: an item read
        // for a record (ItemUse::Record) skips it.
        virtual bool showsOnly() const;
    };

    // Whom a pre-processed item is for: a listing, which shows all, or code
    // that reads a record (a rest::Workflow and the like) from it.
    enum class ItemUse { Shown, Record };

    // Produces the member of the schema's "config" registered under its
    // name; called from any thread, without a lock of the store held.
    class SchemaConfigGenerator
    {
    public:
        virtual ~SchemaConfigGenerator();
        virtual QVariantMap generate() = 0;
    };

    // How createValueJson takes items.
    enum ValueOption {
        // Every item passes through preProcessItem.
        DisplayProcessed = 4,
        // Only items whose "active" is true are taken.
        ActiveItemsOnly = 2,
    };
    Q_DECLARE_FLAGS(ValueOptions, ValueOption)

    // Keeps both documents and builds the tree of the schema at once; the
    // values are loaded only when first needed, so an empty map is accepted
    // here. Registers an ItemCleaner (drops "active") as the first display
    // pre-processor of every item type, in ascending type order. The current
    // document starts empty, of the schema's version. Throws tesk::Exception
    // "Invalid schema, ..." for a malformed schema. The audit log is not
    // owned; with none nothing is audited.
    SchemaConfig(const QVariantMap& schema, const QVariantMap& values, audit::AuditLog* auditLog);
    // Reads both JSON files (Qt resource paths too). A schema file that
    // cannot be opened is logged (ERROR 1607) and throws tesk::Exception
    // "Error to initialize configuration" (code 0); a defaults file that
    // cannot be read counts as an empty value document.
    SchemaConfig(const QString& schemaPath, const QString& defaultsPath, audit::AuditLog* auditLog);
    // Stops a running thread first; deletes every pre-processor and
    // generator registered, each once.
    ~SchemaConfig() override;

    // Takes the chain over. A chain set earlier is not deleted: it stays
    // with whoever handed it over.
    void setConfigUpgrader(SchemaConfigUpgrader* upgrader);

    // Appends the pre-processor, taken over, to the display or the store
    // list of the item type; each list runs in registration order.
    void registerDisplayPreProcessor(const QString& itemType, PreProcessor* preProcessor);
    void registerStorePreProcessor(const QString& itemType, PreProcessor* preProcessor);
    // Keeps the generator, taken over, under the name; a later one under the
    // same name takes its place in getSchema (the earlier one is deleted
    // with the store, as a caller may still be running it).
    void registerSchemaConfigGenerator(const QString& name, SchemaConfigGenerator* generator);

    // The schema document with its "config" completed by every generator in
    // ascending name order (a generated member replaces a stored one); with
    // configOnly, a map holding only that "config". Nothing is cached.
    QVariantMap getSchema(bool configOnly) const;

    // A copy of the item with "last_modified" 0 when it has none, passed
    // through the display pre-processors of its type in registration order;
    // for a record, without those that only show.
    QVariantMap preProcessItem(const QString& type, const QVariantMap& item, ItemUse use = ItemUse::Shown) const;

    // The active item of that type and id, pre-processed for the use; {}
    // (not pre-processed) when there is none.
    QVariantMap getItem(const QString& type, quint64 id, ItemUse use = ItemUse::Shown);
    // The same as stored, before any display pre-processor.
    QVariantMap getStoredItem(const QString& type, quint64 id);
    // The items of that type, ordered as "order" says (ids it does not name
    // follow in stored order), each pre-processed; *ok false and an empty
    // list when the schema has no such list. The "rule" list is cached until
    // the next load or save.
    QList<QVariant> listItems(const QString& type, bool* ok = nullptr);

    // Checks one item as it would be stored: pre-processed, without "id",
    // "mutable" and "last_modified", against the fields of its type (with
    // the generated choices) and, for a rule, its "option_values" against
    // the "wf_options" of its workflow. Throws tesk::Exception "Invalid item
    // for type: %1, ..." when it does not fit, "Unknown item type: %1" for a
    // type the schema has no list of.
    void validateItem(const QString& type, const QVariantMap& item);

    // The value document built from `document`: items display-processed
    // and/or only the active ones, as the options say. Any thread.
    QVariantMap createValueJson(const QVariantMap& document, ValueOptions options) const;

    // Each item of each list of the document passed through the store
    // pre-processors of its type in registration order, then given a
    // "last_modified" of now where it has none. Any thread.
    QVariantMap preProcessConfigBeforeSave(const QVariantMap& document) const;

    // Item changes; each saves a new document and audits the change for
    // the user. Refusals return false with *error: "404" (no list of that
    // type, or no item of that id), "IMMUTABLE" (its "mutable" is false),
    // "Invalid key(s) sent: %1" (the reserved keys among the values),
    // "SAME" (nothing would change), the validation's text, "DB" (the save
    // was not accepted; nothing changed).
    // A new item with id = highest + 1, "active" and "mutable" true; *id
    // (when given) receives the id.
    bool createItem(const QString& type, const QVariantMap& values, const QString& user, QString* error,
                    quint64* id = nullptr);
    // Assigns each value to the item, keeping its other members.
    bool modifyItem(const QString& type, quint64 id, const QVariantMap& values, const QString& user, QString* error);
    bool deleteItem(const QString& type, quint64 id, const QString& user, QString* error);
    // Makes `order` the list's "order".
    bool reorderItems(const QString& type, const QList<quint64>& order, const QString& user, QString* error);

    // The "values" of the page at that dotted path; *ok false and {} when
    // the schema has no such page.
    QVariantMap getPage(const QString& path, bool* ok = nullptr);
    // Assigns each value to the page's values, checked against its fields;
    // refusals as for items ("404", "SAME", the validation's text, "DB").
    bool modifyPage(const QString& path, const QVariantMap& values, const QString& user, QString* error);

    // The current document of active, display-processed items:
    // {"schema-version", "config-serial", "config"}.
    QVariantMap exportConfig();

    // Takes a whole value document (the form exportConfig gives): checks it,
    // passes it through the store pre-processors and marks items without
    // "active" active, so that a configuration exported and imported again
    // keeps every item visible. True with *error empty when it became
    // current. Refusals return false and leave the current document:
    // "SAME" (equal to the current one apart from "config-serial"), the
    // validation's text, "Unable to save new configuration" (not accepted),
    // "Unable to save configuration" (accepted but it could not be made
    // current; the previous document is then saved back, without history),
    // "Unable to save backup configuration" (that save failed too). Recent
    // import audit entries are cleared before this import's are written.
    // A re-import saves without a history entry.
    bool importConfig(const QVariantMap& configuration, const QString& user, QString* error, bool reimport);

    // The document brought to the schema's version and checked, in export
    // form; {} with the failure's text in *error.
    QVariantMap upgradeConfiguration(const QVariantMap& values, QString* error);

    // Makes the document (stored form) current; when it cannot be loaded,
    // logs "Unable to load configuration, revert to previous one" and keeps
    // the current one.
    void loadNewConfigurationVariant(const QVariantMap& document);

    // The value document the store was built with, loaded into a fresh tree
    // with every declared "default_value" added where a value is missing:
    // {"schema-version" (double), "config-serial" (int), "config"}. In
    // "config" a page that declares fields has its "values", a list page its
    // "items" in read order and its "values" where the document gives them.
    // Entries and keys the schema does not know pass unchanged. Throws
    // tesk::Exception "Schema version is missing", "Configuration version is
    // too new, max supported version: %1", "Can't upgrade configuration",
    // the chain's failures and "Invalid item for type: %1, ..." for values
    // the fields refuse.
    QVariantMap getDefaultConfig() const;

    // A number that changes with every load or save of the current document
    // and with every display pre-processor registered: while it stays, what
    // getStoredItem gives is the same, and so is what getItem gives of a type
    // whose display pre-processors read nothing but the item. Any thread.
    quint64 generation() const;

    // Blocks until the store's thread has initialised, looking every 10 ms.
    void waitForInitialized() const;

Q_SIGNALS:
    // A new document (compact JSON) to store; the save counts only when a
    // handler, connected directly, sets *accepted. Emitted on the store's
    // thread.
    void newConfiguration_signal(const QString& configuration, bool* accepted, bool skipHistory);
    // A document (a load, or a save taken) has become current; emitted on
    // the store's thread once reads give it.
    void configurationChanged_signal();

public Q_SLOTS:
    // The stored document as JSON text, loaded as loadNewConfigurationVariant.
    void loadNewConfiguration_slot(const QString& configuration);
    // Saves the default document (active, display-processed items) as the
    // first configuration; a failure is logged.
    void loadDefaultConfig_slot();

protected:
    void init() override;

private:
    friend class SchemaConfigTestAccess;

    using ItemLookup = std::function<QVariantMap(const QString& type, quint64 id)>;
    struct Lookup
    {
        bool found = false;
        QVariantList items;
        quint64 generation = 0;
    };

    // Checks the version (upgrading an older document through the chain)
    // and loads every page's values; returns the completed document.
    QVariantMap loadValues(const QVariantMap& values) const;
    // The chain's result for the schema's "version"; throws tesk::Exception
    // "Can't upgrade configuration" (code 0) without a chain.
    QVariantMap upgradeConfiguration(const QVariantMap& values, const QVariantMap& schema) const;
    // loadValues, then every item checked as validateItem does, workflows
    // looked up in the document itself.
    QVariantMap stage(const QVariantMap& values) const;
    void checkItem(const QString& type, const QVariantMap& item, const ItemLookup& lookup,
                   const QVariantMap& schemaConfig) const;
    // stage, store pre-processing, and "active" true where an item lacks it.
    QVariantMap prepareImport(const QVariantMap& configuration) const;
    // Owner thread from here on.
    Lookup lookupItems(const QString& type) const;
    // Offers the prepared document with the next serial; makes it current
    // when accepted. False when not accepted; throws when it was accepted
    // but cannot be loaded.
    bool save(QVariantMap document, bool skipHistory);
    // The same with the document's own serial.
    bool offer(const QVariantMap& document, bool skipHistory);
    void activate(const QVariantMap& loaded);
    // Any thread.
    void dropRuleCache();
    // preProcessConfigBeforeSave and save of a changed current document,
    // "DB" when not taken; the audit of the change when it was.
    bool saveChange(const QVariantMap& document, QString* error, const std::function<void()>& audit);
    void auditChange(const QString& type, quint64 id, const QVariantMap& newValues, const QString& item,
                     const QString& user, const QVariantMap& oldValues, const QString& action) const;

    QVariantMap m_schema;
    QVariantMap m_values;
    std::unique_ptr<SchemaTree> m_tree;
    std::unique_ptr<SchemaConfigUpgrader> m_upgrader;
    audit::AuditLog* m_auditLog;

    // The current document as loaded; owner thread.
    QVariantMap m_current;
    std::atomic<bool> m_initialized{false};

    // The "rule" listing, pre-processed; dropped on each load and save. The
    // generation tells a listing made before a load from one made after.
    mutable std::mutex m_ruleCacheLock;
    std::optional<QList<QVariant>> m_ruleCache;
    quint64 m_generation = 0;

    mutable std::shared_mutex m_displayLock;
    QMap<QString, QList<PreProcessor*>> m_displayPreProcessors;
    mutable std::shared_mutex m_storeLock;
    QMap<QString, QList<PreProcessor*>> m_storePreProcessors;
    mutable std::shared_mutex m_configLock;
    QMap<QString, SchemaConfigGenerator*> m_generators;
    // Everything registered, each deleted once with the store.
    std::mutex m_ownedLock;
    std::vector<std::unique_ptr<PreProcessor>> m_ownedPreProcessors;
    std::vector<std::unique_ptr<SchemaConfigGenerator>> m_ownedGenerators;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SchemaConfig::ValueOptions)

} // namespace tesk::schemaconfig
