/*
 * Turns a workflow item into the form it is shown in, and reduces it again before it is stored.
 * The display steps depend on each other in order: the first sets the definition, the next fills
 * in option values where that definition is the default one, the third builds the option form from
 * it, and the rest amend that form, two of them adding option values as well. The engine steps
 * share helpers that copy a section out of the form, let a callback change the copy and write it
 * back only if the callback returns true. The store step drops what the display steps can put
 * back.
 */
#include "core/config/workflowpreprocessors.h"

#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "rest/workflowoptionkeys.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "users/defaultworkflowoptions.h"
#include "users/rulefeature.h"

#include <functional>

namespace tesk::core {

namespace workflowpreprocessors {
namespace {

using schemaconfig::MUTABLE_KEY;
using schemaconfig::NAME_KEY;
using schemaconfig::OPTION_VALUES_KEY;

// An item without the member counts as mutable, so presets and the full stripping before storage
// reach only items whose member reads as false.
bool isMutable(const QVariantMap& item)
{
    return item.value(MUTABLE_KEY, true).toBool();
}

// A missing or empty definition yields an empty map, which reads as not default.
bool usesDefaultDefinition(const QVariantMap& item)
{
    return item.value(WORKFLOW_DEFINITION_KEY).toMap().value(DEFAULT_DEFINITION_KEY, false).toBool();
}

// The item's own values with every default it lacks. Both maps are sorted
// by key, so one walk over them finds the defaults to add: stored items
// hold most of them, and a look-up of each default in the item's values
// cost the read of a scanned file's workflow some seven hundred text
// comparisons.
QVariantMap withDefaults(const QVariantMap& own, const QVariantMap& defaults)
{
    // With nothing of its own, the item takes the defaults as they are; the implicitly shared map
    // is not copied entry by entry.
    if (own.isEmpty())
        return defaults;
    // The walk runs over own while the inserts go into merged, so inserting never disturbs the
    // iterator.
    QVariantMap merged = own;
    auto mine = own.cbegin();
    for (auto given = defaults.cbegin(); given != defaults.cend(); ++given) {
        // Neither cursor ever moves back, which is why the walk needs both maps in key order. With
        // own keys b, d and defaults a, b, c: a is inserted while mine stands at b, b is equal and
        // skipped, then mine moves to d and c is inserted.
        while (mine != own.cend() && mine.key() < given.key())
            ++mine;
        // Equal keys fail both tests, so the item's own value stays, even when it is null.
        if (mine == own.cend() || given.key() < mine.key())
            merged.insert(given.key(), given.value());
    }
    return merged;
}

using rest::wfoption::FIELDS_KEY;
using rest::wfoption::ID_KEY;

// Form sections and entries the engine pre-processors amend.
const QString DLP_SECTION = QStringLiteral("dlp");
const QString DS_SECTION = QStringLiteral("ds");
const QString VULNERABILITY_SECTION = QStringLiteral("vul");
const QString COMPRESSION_SECTION = QStringLiteral("compression");
const QString PROCESS_INFO_SECTION = QStringLiteral("process_info");
// The static text the DLP group shows while no engine is on line.
const QString& DLP_NOTICE_ID = UNAVAILABLE_FIELD_ID;
const QString DS_RETAIN_PASSWORD_ID = QStringLiteral("retain_password");
const QString COMPRESSION_RETAIN_PASSWORD_ID = QStringLiteral("compression_retain_password");
const QString DISTRIBUTED_ARCHIVE_ID = QStringLiteral("distributed_archive");
// Option keys of an engine's preferences: the prefix and the preference id.
const QString DLP_OPTION_PATTERN = QStringLiteral("dlp.filescan.%1");
const QString DS_OPTION_PATTERN = QStringLiteral("ds.filescan.%1");

// An element that is not a map, or has no id, yields an empty string. Looking for an empty id
// would therefore match such elements.
QString idOf(const QVariant& element)
{
    return element.toMap().value(ID_KEY).toString();
}

// The position of the first element with that id, -1 without one.
qsizetype indexOfId(const QVariantList& list, const QString& id)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (idOf(list.at(i)) == id)
            return i;
    }
    return -1;
}

// Lets change() amend the first section of the form with that id; the form
// is written back only when there is one and change() returns true.
void amendSection(QVariantMap& item, const QString& sectionId, const std::function<bool(QVariantMap&)>& change)
{
    QVariantList form = item.value(WORKFLOW_UI_KEY).toList();
    const qsizetype at = indexOfId(form, sectionId);
    if (at < 0)
        return;
    // The section is a copy of the form's element, so change() can edit it freely and still back
    // out by returning false.
    QVariantMap section = form.at(at).toMap();
    if (!change(section))
        return;
    // Both writes are needed: the changed section goes back into the copied list, and that list
    // back into the item.
    form[at] = section;
    item.insert(WORKFLOW_UI_KEY, form);
}

// Lets change() amend the fields of the section's group, its first field;
// the section then holds the group alone. A section without fields, or a
// change() that returns false, leaves the form as it was.
void amendSectionGroup(QVariantMap& item, const QString& sectionId, const std::function<bool(QVariantList&)>& change)
{
    amendSection(item, sectionId, [&change](QVariantMap& section) {
        const QVariantList sectionFields = section.value(FIELDS_KEY).toList();
        if (sectionFields.isEmpty())
            return false;
        // Section and group nest alike: the section's "fields" hold the group, and the group's own
        // "fields" hold the entries that change() gets.
        QVariantMap group = sectionFields.first().toMap();
        QVariantList groupFields = group.value(FIELDS_KEY).toList();
        if (!change(groupFields))
            return false;
        group.insert(FIELDS_KEY, groupFields);
        section.insert(FIELDS_KEY, QVariantList{group});
        return true;
    });
}

// Puts the list under "fields" of the first entry with that id; false
// without one.
bool replaceEntryFields(QVariantList& entries, const QString& entryId, const QVariantList& fields)
{
    const qsizetype at = indexOfId(entries, entryId);
    if (at < 0)
        return false;
    QVariantMap entry = entries.at(at).toMap();
    entry.insert(FIELDS_KEY, fields);
    entries[at] = entry;
    return true;
}

// Where the engine's fields land relative to those already in the group.
enum class EngineFieldsPlace { AfterTheGroups, BeforeTheGroups };

// What the DLP and sanitization pre-processors share: the engine's fields
// into the group of its section (without the entries of removedId, when
// given), its defaults into the option values the item lacks.
QVariantMap addEnginePrefs(const QVariantMap& item, const EnginePrefs& prefs, const QString& sectionId,
                           EngineFieldsPlace place, const QString& removedId, const QString& optionPattern)
{
    QVariantMap shown = item;
    // Schema and defaults are handled apart: an engine with no schema still adds its defaults, and
    // a form without the section still leaves the option values to be filled.
    if (!prefs.schema.isEmpty()) {
        amendSectionGroup(shown, sectionId, [&](QVariantList& fields) {
            // Without this test an empty removedId would match, and so remove, each field that has
            // no id.
            if (!removedId.isEmpty()) {
                fields.removeIf([&removedId](const QVariant& field) { return idOf(field) == removedId; });
            }
            // With group fields a, b and engine field x, AfterTheGroups gives a, b, x and
            // BeforeTheGroups gives x, a, b.
            fields = place == EngineFieldsPlace::AfterTheGroups ? fields + prefs.schema : prefs.schema + fields;
            return true;
        });
    }
    if (!prefs.defaults.isEmpty()) {
        QVariantMap options = shown.value(OPTION_VALUES_KEY).toMap();
        for (auto it = prefs.defaults.cbegin(); it != prefs.defaults.cend(); ++it) {
            // The preference id takes the place of %1: under the DLP pattern an id "mode" becomes
            // "dlp.filescan.mode".
            const QString key = optionPattern.arg(it.key());
            // Tests for the key and not for its value, so a stored null or false is not
            // overwritten by the engine's default.
            if (!options.contains(key))
                options.insert(key, it.value());
        }
        shown.insert(OPTION_VALUES_KEY, options);
    }
    return shown;
}

// What an engine pre-processor shows while its record is valid.
QVariantMap whenValid(const QVariantMap& item, const EnginePrefs& prefs,
                      QVariantMap (*add)(const QVariantMap&, const EnginePrefs&))
{
    // The add function is a plain function pointer, which is why the classes offer theirs as
    // static methods. An invalid record returns the item untouched, its notice text included.
    return prefs.valid ? add(item, prefs) : item;
}

// The option the distributed-archive pre-processor offers.
QVariantMap distributedArchiveEntry()
{
    using namespace rest::wfoption;
    return {
        {TYPE_KEY, BOOL_TYPE},
        {DISPLAY_NAME_KEY, QStringLiteral("Load shared among Corvane Core instances for archive processing")},
        {ID_KEY, DISTRIBUTED_ARCHIVE_ID},
        {QStringLiteral("info"),
         QStringLiteral("Applicable to Pelion deployment, nested files in archive could be processed in multiple "
                        "Corvane Core instances, recommended when processing mostly big archive files.")},
    };
}

} // namespace
} // namespace workflowpreprocessors

// Holds only as long as each derived class changes nothing but the form. The DLP and sanitization
// steps also add option values, so they derive from the base pre-processor directly; under this
// class, reads that skip form steps would miss those values.
bool SchemaWorkflowFormPreProcessor::showsOnly() const
{
    return true;
}

// The definition is kept for the object's lifetime and is const, so concurrent process() calls can
// read it without a lock.
SchemaDefaultWorkflowPreProcessor::SchemaDefaultWorkflowPreProcessor()
    : m_defaultDefinition(rest::getDefaultWorkflowContent())
{
}

QVariantMap SchemaDefaultWorkflowPreProcessor::process(const QVariantMap& item)
{
    using namespace workflowpreprocessors;
    QVariantMap shown = item;
    const QString name = shown.value(NAME_KEY).toString();
    // Replaces whatever definition the item holds, before the mutable test, so it applies to
    // changeable items too. The later steps read this one: the default options look for its
    // default flag, and the form is built from it.
    shown.insert(WORKFLOW_DEFINITION_KEY, m_defaultDefinition);
    if (isMutable(shown))
        return shown;
    // The names must match exactly, case included. A built-in item with another name keeps the
    // option values it came with.
    if (name == rest::DEFAULT_WF)
        shown.insert(OPTION_VALUES_KEY, rest::DEFAULT_WF_OPTS);
    else if (name == rest::SKIP_IMAGES_WF)
        shown.insert(OPTION_VALUES_KEY, rest::getDefaultWOImagesWorkflowOptions());
    else if (name == rest::EXECUTABLES_ONLY_WF)
        shown.insert(OPTION_VALUES_KEY, rest::getDefaultOnlyExecutablesWorkflowOptions());
    return shown;
}

QVariantMap SchemaWorkflowDefaultOptionsPreProcessor::process(const QVariantMap& item)
{
    using namespace workflowpreprocessors;
    QVariantMap shown = item;
    // The flag comes from the definition the step before put in. If that definition could not be
    // read and is empty, the flag is missing and no defaults are added.
    if (!usesDefaultDefinition(shown))
        return shown;
    // This runs on built-in items as well, so an option that the preset of "Skip images" or
    // "Executables only" leaves out shows the general default.
    shown.insert(OPTION_VALUES_KEY, withDefaults(shown.value(OPTION_VALUES_KEY).toMap(), rest::DEFAULT_WF_OPTS));
    return shown;
}

SchemaWorkflowPreProcessor::SchemaWorkflowPreProcessor(rest::RuleFeature* ruleFeature)
    : m_ruleFeature(ruleFeature)
{
}

// Replaces any form already in the item with a newly built one. It therefore has to run before the
// steps that amend sections, or their changes would be lost.
QVariantMap SchemaWorkflowPreProcessor::process(const QVariantMap& item)
{
    QVariantMap shown = item;
    QList<QVariant> form;
    m_ruleFeature->fillWorkflowUiOption(shown.value(WORKFLOW_DEFINITION_KEY).toMap(), &form);
    shown.insert(WORKFLOW_UI_KEY, form);
    return shown;
}

SchemaWorkflowDLPPreProcessor::SchemaWorkflowDLPPreProcessor(CoreStatusManager* statusManager)
    : m_statusManager(statusManager)
{
}

QVariantMap SchemaWorkflowDLPPreProcessor::process(const QVariantMap& item)
{
    return workflowpreprocessors::whenValid(item, m_statusManager->getDlpPrefs(), &addDLPToWorkflow);
}

QVariantMap SchemaWorkflowDLPPreProcessor::addDLPToWorkflow(const QVariantMap& item, const EnginePrefs& prefs)
{
    using namespace workflowpreprocessors;
    // The notice goes in the same change that brings in the engine's fields, so with an empty
    // schema it stays in the group.
    return addEnginePrefs(item, prefs, DLP_SECTION, EngineFieldsPlace::AfterTheGroups, DLP_NOTICE_ID,
                          DLP_OPTION_PATTERN);
}

SchemaWorkflowDSPreProcessor::SchemaWorkflowDSPreProcessor(CoreStatusManager* statusManager)
    : m_statusManager(statusManager)
{
}

QVariantMap SchemaWorkflowDSPreProcessor::process(const QVariantMap& item)
{
    return workflowpreprocessors::whenValid(item, m_statusManager->getDsPrefs(), &addDSToWorkflow);
}

QVariantMap SchemaWorkflowDSPreProcessor::addDSToWorkflow(const QVariantMap& item, const EnginePrefs& prefs)
{
    using namespace workflowpreprocessors;
    // The empty removedId switches off the removal in addEnginePrefs(), so the group's present
    // fields all stay, behind the engine's.
    return addEnginePrefs(item, prefs, DS_SECTION, EngineFieldsPlace::BeforeTheGroups, QString(), DS_OPTION_PATTERN);
}

SchemaWorkflowArchivePreProcessor::SchemaWorkflowArchivePreProcessor(CoreStatusManager* statusManager)
    : m_statusManager(statusManager)
{
}

// Both handlers work on the same copy in turn, and neither depends on the other: a form lacking
// one entry still gets the choices of the other.
QVariantMap SchemaWorkflowArchivePreProcessor::process(const QVariantMap& item)
{
    QVariantMap shown = item;
    handleDsRetainPassword(shown);
    handleCompressionRetainPassword(shown);
    return shown;
}

void SchemaWorkflowArchivePreProcessor::handleDsRetainPassword(QVariantMap& item) const
{
    using namespace workflowpreprocessors;
    const QVariantList choices = m_statusManager->getRetainPasswordSchema();
    amendSectionGroup(item, DS_SECTION, [&choices](QVariantList& fields) {
        // An empty list of choices is written as well, so the entry does not keep the fields it
        // had. Its other members stay as they are.
        return replaceEntryFields(fields, DS_RETAIN_PASSWORD_ID, choices);
    });
}

void SchemaWorkflowArchivePreProcessor::handleCompressionRetainPassword(QVariantMap& item) const
{
    using namespace workflowpreprocessors;
    const QVariantList choices = m_statusManager->getCompressionRetainPasswordSchema();
    // This entry sits directly among the section's fields and not inside a group. Using
    // amendSectionGroup() here would look one level too deep and could cut the section down to its
    // first field.
    amendSection(item, COMPRESSION_SECTION, [&choices](QVariantMap& section) {
        QVariantList entries = section.value(FIELDS_KEY).toList();
        if (!replaceEntryFields(entries, COMPRESSION_RETAIN_PASSWORD_ID, choices))
            return false;
        section.insert(FIELDS_KEY, entries);
        return true;
    });
}

SchemaWorkflowVulnerabilityPreProcessor::SchemaWorkflowVulnerabilityPreProcessor(CoreStatusManager* statusManager)
    : m_statusManager(statusManager)
{
}

QVariantMap SchemaWorkflowVulnerabilityPreProcessor::process(const QVariantMap& item)
{
    return workflowpreprocessors::whenValid(item, m_statusManager->getVulnerabilityPrefs(),
                                            &addVulnerabilityToWorkflow);
}

QVariantMap SchemaWorkflowVulnerabilityPreProcessor::addVulnerabilityToWorkflow(const QVariantMap& item,
                                                                                const EnginePrefs& prefs)
{
    using namespace workflowpreprocessors;
    QVariantMap shown = item;
    if (prefs.schema.isEmpty())
        return shown;
    amendSectionGroup(shown, VULNERABILITY_SECTION, [&prefs](QVariantList& fields) {
        // Assigns instead of appending, so the notice that marks the tab unavailable goes together
        // with the other old fields.
        fields = prefs.schema;
        return true;
    });
    return shown;
}

SchemaWorkflowDistributedArchivePreProcessor::SchemaWorkflowDistributedArchivePreProcessor(DbModeType dbMode)
    : m_dbMode(dbMode)
{
}

QVariantMap SchemaWorkflowDistributedArchivePreProcessor::process(const QVariantMap& item)
{
    using namespace workflowpreprocessors;
    QVariantMap shown = item;
    if (m_dbMode != DbModeType::Instance)
        return shown;
    amendSection(shown, PROCESS_INFO_SECTION, [](QVariantMap& section) {
        // A section whose list of fields is present but empty passes and gets the option as its
        // only field; one without the member is left alone.
        if (!section.contains(FIELDS_KEY))
            return false;
        // The shipped form has a field of this id already: the option is
        // shown once, in its place.
        QVariantList entries = section.value(FIELDS_KEY).toList();
        const qsizetype at = indexOfId(entries, DISTRIBUTED_ARCHIVE_ID);
        // With ids a, distributed_archive, b the position is 1 and the entry is replaced there,
        // leaving b third; with a, b alone it is -1 and the option becomes the third entry.
        if (at < 0)
            entries.append(distributedArchiveEntry());
        else
            entries[at] = distributedArchiveEntry();
        section.insert(FIELDS_KEY, entries);
        return true;
    });
    return shown;
}

QVariantMap SchemaWorkflowStorePreProcessor::process(const QVariantMap& item)
{
    using namespace workflowpreprocessors;
    QVariantMap stored = item;
    stored.remove(WORKFLOW_UI_KEY);
    // The members stay in the stored item as empty maps. On display the definition is set again
    // for any item, and the option values for the names that have a preset.
    if (!isMutable(stored)) {
        stored.insert(WORKFLOW_DEFINITION_KEY, QVariantMap());
        stored.insert(OPTION_VALUES_KEY, QVariantMap());
        return stored;
    }
    // The flag is part of the definition, so it has to be read before the definition is emptied.
    // The option values of a changeable item are kept, since they are its own settings.
    if (usesDefaultDefinition(stored)) {
        TESK_LOG(Log::DEBUG, 2802, configLogCategory(),
                 QStringLiteral("Workflow uses default workflow json, not storing json"),
                 Log::createLogParameter(QStringLiteral("name"), stored.value(NAME_KEY).toString()));
        stored.insert(WORKFLOW_DEFINITION_KEY, QVariantMap());
    }
    return stored;
}

void registerWorkflowPreProcessors(schemaconfig::SchemaConfig* schemaConfig, rest::RuleFeature* ruleFeature,
                                   CoreStatusManager* statusManager, DbModeType dbMode)
{
    using schemaconfig::WORKFLOW_TYPE;
    // Must come first, as the default options and the form both read the definition it sets.
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaDefaultWorkflowPreProcessor);
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaWorkflowDefaultOptionsPreProcessor);
    // Builds the form; each registration below amends it and would find no section if it ran
    // earlier.
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaWorkflowPreProcessor(ruleFeature));
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaWorkflowDLPPreProcessor(statusManager));
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaWorkflowArchivePreProcessor(statusManager));
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE,
                                              new SchemaWorkflowVulnerabilityPreProcessor(statusManager));
    // Comes after the retain-password step: its fields go to the front of the group, and an engine
    // field with the id "retain_password" would otherwise be found before the form's own entry.
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaWorkflowDSPreProcessor(statusManager));
    schemaConfig->registerDisplayPreProcessor(WORKFLOW_TYPE, new SchemaWorkflowDistributedArchivePreProcessor(dbMode));
    schemaConfig->registerStorePreProcessor(WORKFLOW_TYPE, new SchemaWorkflowStorePreProcessor);
}

} // namespace tesk::core
