/*
 * Turns the steps of a workflow run into calls on the schema configuration store. A block's
 * constructor declares its options; its run() reads them, calls the store found in the service
 * registry and puts a result, where the block has one, into the run's context under the variable
 * "output" names. A refusal leaves run() as an exception before anything is written to the
 * context, so run() either returns true or throws. The blocks hold no state of their own between
 * runs.
 */
#include "schemaconfig/module/schemaconfigblocks.h"

#include "common/foundation/exception.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QMetaType>

#include <algorithm>
#include <cmath>

namespace tesk::schemaconfig {

using workflow::BlockOption;
using workflow::INPUT_OPTION;
using workflow::OUTPUT_OPTION;

namespace {

const QString TYPE_OPTION = QStringLiteral("type");
const QString ID_OPTION = QStringLiteral("id");
const QString USER_OPTION = QStringLiteral("user");
const QString PAGE_OPTION = QStringLiteral("page");
const QString CONFIG_ONLY_OPTION = QStringLiteral("config_only");
const QString RESULT_KEY = QStringLiteral("result");
const QString SUCCESS_RESULT = QStringLiteral("Success");

void declareType(workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(TYPE_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                         BlockOption::String);
}

void declareId(workflow::BaseWorkflowBlock& block)
{
    // Text and numbers are both admitted because idOption() reads the value as text and parses it,
    // so "12" and 12 name the same item.
    block.addBlockOption(ID_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                         BlockOption::String | BlockOption::Number);
}

void declareUser(workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(USER_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                         BlockOption::String);
}

void declarePage(workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(PAGE_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                         BlockOption::String);
}

// Item and configuration values may hold secrets: never logged.
void declareInput(workflow::BaseWorkflowBlock& block)
{
    // Unlike the other options declared by these helpers, the input takes no literal.
    block.addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                         BlockOption::Map);
}

// For ListItems and ReorderItem: there the store reports a missing list through a flag and not
// through an error text, so throwRefusal() would have nothing to map.
[[noreturn]] void throwUnknownList(const QString& type)
{
    throw RestException(404, QStringLiteral("Unknown configuration list: %1").arg(type));
}

// An item id as a JSON body gives it: a whole number, not negative.
bool toItemId(const QVariant& value, quint64* id)
{
    // Numbers arrive as different variant types depending on how they were parsed, so integers and
    // doubles are both taken. 7 and 7.0 give id 7; -1, 1.5 and the text "7" are refused and leave
    // *id untouched.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        if (value.toLongLong() < 0)
            return false;
        *id = quint64(value.toLongLong());
        return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        *id = value.toULongLong();
        return true;
    case QMetaType::Double: {
        // NaN passes both range tests but fails the last one, because it differs from its own
        // truncation. The cast below therefore sees whole numbers from 0 to 2^53.
        const double number = value.toDouble();
        // Beyond 2^53 a double no longer names one id.
        if (number < 0 || number > 9007199254740992.0 || number != std::trunc(number))
            return false;
        *id = quint64(number);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

SchemaConfigBlock::SchemaConfigBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

SchemaConfig& SchemaConfigBlock::store(const QString& block) const
{
    // A null service becomes an exception here, so callers can use the returned reference without
    // a check.
    auto* service = requiredService<SchemaConfig>(block);
    if (!service)
        throw RestException(500, QStringLiteral("Cannot find the schema configuration service"));
    return *service;
}

// Compares whole texts, so an error with any added detail falls through to the 400 at the end, as
// does an empty one. A new store error that is not the client's fault needs its own branch here.
void SchemaConfigBlock::throwRefusal(const QString& error)
{
    if (error == NOT_FOUND_ERROR)
        throw RestException(404, QStringLiteral("Item does not exist"));
    if (error == IMMUTABLE_ERROR)
        throw RestException(403, IMMUTABLE_ERROR);
    if (error == DB_ERROR || error == SAVE_NEW_ERROR || error == SAVE_ERROR || error == SAVE_BACKUP_ERROR)
        throw RestException(500, error);
    throw RestException(400, error);
}

void SchemaConfigBlock::writeChangeResult(bool changed, const QString& error)
{
    // Nothing to change is no fault of the client's.
    if (!changed && error != SAME_ERROR)
        throwRefusal(error);
    // ModifyPage declares the output as optional, so the value may be invalid. Then no result is
    // written, but the change already made in the store stands.
    const QVariant output = getBlockOptionValue(OUTPUT_OPTION);
    if (output.isValid())
        m_context.insert(output.toString(), QVariantMap{{RESULT_KEY, changed ? SUCCESS_RESULT : SAME_ERROR}});
}

QString SchemaConfigBlock::typeOption()
{
    return getBlockOptionValue(TYPE_OPTION).toString();
}

quint64 SchemaConfigBlock::idOption()
{
    // Going through text gives string and number ids one path: "12" parses to 12, while "abc" and
    // an empty text do not parse and end as 404, just like an id that no item has.
    bool ok = false;
    const quint64 id = getBlockOptionValue(ID_OPTION).toString().toULongLong(&ok);
    // No item has an id that is no number.
    if (!ok)
        throwRefusal(NOT_FOUND_ERROR);
    return id;
}

QString SchemaConfigBlock::userOption()
{
    // An absent user reads as empty text and goes to the store as such.
    return getBlockOptionValue(USER_OPTION).toString();
}

StoreSchemaBlock::StoreSchemaBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    workflow::declareVariableName(*this);
    addBlockOption(CONFIG_ONLY_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
}

bool StoreSchemaBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // An absent option reads as false, which gives the whole schema.
    const bool configOnly = getBlockOptionValue(CONFIG_ONLY_OPTION).toBool();
    m_context.insert(output, store(blockName()).getSchema(configOnly));
    return true;
}

StoreSchemaSerialBlock::StoreSchemaSerialBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    workflow::declareVariableName(*this);
}

bool StoreSchemaSerialBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // The serial is picked out of a full export, so this block costs the store about as much work
    // as ExportConfig.
    const QVariant serial = store(blockName()).exportConfig().value(CONFIG_SERIAL_KEY);
    m_context.insert(output, QVariantMap{{CONFIG_SERIAL_KEY, serial.toInt()}});
    return true;
}

StoreDefaultConfigBlock::StoreDefaultConfigBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    workflow::declareVariableName(*this);
}

bool StoreDefaultConfigBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // Fetched outside the try block, so that a missing service keeps its own error text.
    SchemaConfig& schemaConfig = store(blockName());
    try {
        m_context.insert(output, schemaConfig.getDefaultConfig());
    } catch (const Exception& e) {
        // The shipped defaults are the product's, not the client's.
        throw RestException(500, e.message());
    }
    return true;
}

ExportConfigBlock::ExportConfigBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    workflow::declareVariableName(*this);
}

bool ExportConfigBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    m_context.insert(output, store(blockName()).exportConfig());
    return true;
}

ListItemsBlock::ListItemsBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    declareType(*this);
    workflow::declareVariableName(*this);
}

bool ListItemsBlock::run()
{
    const QString type = typeOption();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // Tells an empty list from an unknown type: both come back without items, but just the unknown
    // type is an error.
    bool found = false;
    const QList<QVariant> items = store(blockName()).listItems(type, &found);
    if (!found)
        throwUnknownList(type);
    m_context.insert(output, QVariantList(items));
    return true;
}

GetItemBlock::GetItemBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    declareType(*this);
    declareId(*this);
    workflow::declareVariableName(*this);
}

bool GetItemBlock::run()
{
    const QString type = typeOption();
    const quint64 id = idOption();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QVariantMap item = store(blockName()).getItem(type, id);
    // The store answers with an empty map when the id is missing and also when it belongs to an
    // inactive item, so both cases end as 404.
    if (item.isEmpty())
        throwRefusal(NOT_FOUND_ERROR);
    m_context.insert(output, item);
    return true;
}

DeleteItemBlock::DeleteItemBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    declareType(*this);
    declareId(*this);
    declareUser(*this);
}

bool DeleteItemBlock::run()
{
    const QString type = typeOption();
    const quint64 id = idOption();
    const QString user = userOption();
    // No output is declared for this block; the absence of an exception is the sign of success.
    QString error;
    if (!store(blockName()).deleteItem(type, id, user, &error))
        throwRefusal(error);
    return true;
}

CreateItemBlock::CreateItemBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    declareType(*this);
    declareInput(*this);
    declareUser(*this);
    workflow::declareVariableName(*this);
}

bool CreateItemBlock::run()
{
    const QString type = typeOption();
    // Reserved keys such as "id" in this map are dropped by the store on creation, whereas
    // ModifyItem is refused because of them.
    const QVariantMap values = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString user = userOption();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    QString error;
    // The store sets the id after a successful save, so it is read past the refusal check. Ids
    // start at 1, so 0 does not name a created item.
    quint64 id = 0;
    if (!store(blockName()).createItem(type, values, user, &error, &id))
        throwRefusal(error);
    m_context.insert(output, QVariantMap{{ID_KEY, id}});
    return true;
}

ModifyItemBlock::ModifyItemBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    declareType(*this);
    declareId(*this);
    declareInput(*this);
    declareUser(*this);
    workflow::declareVariableName(*this);
}

bool ModifyItemBlock::run()
{
    const QString type = typeOption();
    const quint64 id = idOption();
    const QVariantMap values = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString user = userOption();
    QString error;
    // False stands both for a refusal and for values that change nothing; writeChangeResult()
    // tells the two apart by the error text.
    const bool changed = store(blockName()).modifyItem(type, id, values, user, &error);
    writeChangeResult(changed, error);
    return true;
}

ReorderItemBlock::ReorderItemBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    declareType(*this);
    // Declared here and not through declareInput(), because the order is a list of ids instead of
    // a map and is not marked sensitive.
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    declareUser(*this);
}

bool ReorderItemBlock::run()
{
    const QString type = typeOption();
    const QVariantList input = getBlockOptionValue(INPUT_OPTION).toList();
    const QString user = userOption();
    SchemaConfig& schemaConfig = store(blockName());

    bool found = false;
    // The items are fetched to check the order against them, since the store's reorderItems() does
    // not itself compare the ids it gets with the items of the list.
    const QList<QVariant> items = schemaConfig.listItems(type, &found);
    if (!found)
        throwUnknownList(type);
    QList<quint64> present;
    for (const QVariant& item : items)
        present.append(item.toMap().value(ID_KEY).toULongLong());
    QList<quint64> order;
    for (const QVariant& entry : input) {
        quint64 id = 0;
        if (!toItemId(entry, &id))
            throw RestException(400, QStringLiteral("Invalid order"));
        order.append(id);
    }
    // Sorting works on a copy, because the order as the client sent it is what goes to the store.
    QList<quint64> sortedOrder = order;
    std::sort(sortedOrder.begin(), sortedOrder.end());
    std::sort(present.begin(), present.end());
    // Equal sorted lists mean that the same ids occur equally often. For items 1, 2, 3 the order
    // 3, 1, 2 passes; 3, 1 lacks an id, 3, 1, 1 repeats one and 3, 1, 4 names an unknown one, so
    // these are refused.
    if (sortedOrder != present)
        throw RestException(400, QStringLiteral("Invalid order"));

    QString error;
    if (!schemaConfig.reorderItems(type, order, user, &error))
        throwRefusal(error);
    return true;
}

GetPageBlock::GetPageBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    declarePage(*this);
    workflow::declareVariableName(*this);
}

bool GetPageBlock::run()
{
    const QString page = getBlockOptionValue(PAGE_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // A known page may have no values, so the flag and not an empty map decides on the 404.
    bool found = false;
    const QVariantMap values = store(blockName()).getPage(page, &found);
    if (!found)
        throwRefusal(NOT_FOUND_ERROR);
    m_context.insert(output, values);
    return true;
}

ModifyPageBlock::ModifyPageBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    declarePage(*this);
    declareInput(*this);
    declareUser(*this);
    // Optional, unlike in ModifyItem: a definition may leave the output out, and
    // writeChangeResult() then writes nothing.
    workflow::declareVariableName(*this, OUTPUT_OPTION, BlockOption::Optional);
}

bool ModifyPageBlock::run()
{
    const QString page = getBlockOptionValue(PAGE_OPTION).toString();
    const QVariantMap values = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString user = userOption();
    QString error;
    const bool changed = store(blockName()).modifyPage(page, values, user, &error);
    writeChangeResult(changed, error);
    return true;
}

ImportConfigBlock::ImportConfigBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    declareInput(*this);
    declareUser(*this);
    workflow::declareVariableName(*this);
}

bool ImportConfigBlock::run()
{
    const QVariantMap configuration = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString user = userOption();
    QString error;
    // The last argument travels on as the history flag of the store's save signal; false means
    // that history is not to be skipped.
    const bool changed = store(blockName()).importConfig(configuration, user, &error, false);
    writeChangeResult(changed, error);
    return true;
}

UpgradeConfigBlock::UpgradeConfigBlock(workflow::WorkflowContext& context)
    : SchemaConfigBlock(context)
{
    // No user is declared because nothing is changed: the store brings the document to the
    // schema's version and hands it back without saving it, so there is nothing to audit.
    declareInput(*this);
    workflow::declareVariableName(*this);
}

bool UpgradeConfigBlock::run()
{
    const QVariantMap values = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    QString error;
    const QVariantMap upgraded = store(blockName()).upgradeConfiguration(values, &error);
    // A successful result holds at least its version, serial and configuration members, even when
    // the configuration itself is empty. An empty map therefore means failure.
    if (upgraded.isEmpty())
        throw RestException(400, error.isEmpty() ? QStringLiteral("Unable to upgrade configuration") : error);
    m_context.insert(output, upgraded);
    return true;
}

} // namespace tesk::schemaconfig
