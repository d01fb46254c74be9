#include "rest/workflowoptionvalidator.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/logcategory.h"
#include "rest/workflowoptionkeys.h"

#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tesk::rest {

namespace wfoption {
namespace {

const QSet<QString>& typesWithValidator()
{
    static const QSet<QString> types{STRING_TYPE, STRING_LIST_TYPE};
    return types;
}

const QSet<QString>& typesWithValues()
{
    static const QSet<QString> types{SELECT_TYPE};
    return types;
}

using FieldValidator = WorkflowOptionValidator::FieldValidator;

class OptionValidator : public WorkflowOptionValidator::Validator
{
public:
    ~OptionValidator() override { qDeleteAll(validators); }

    bool validate(const QJsonObject& values, QString* error, bool requireAll) const override
    {
        TESK_LOG(Log::DUMP, 956, workflowOptionLogCategory(), QStringLiteral("Validating workflow option values"),
            Log::createLogParameter(QStringLiteral("availableValidators"), QStringList(validators.keys())),
            Log::createLogParameter(QStringLiteral("sentOptions"), values.keys()),
            Log::createLogParameter(QStringLiteral("this"), static_cast<const void*>(this)));

        if (requireAll && validators.size() != values.size())
            return false;

        bool result = true;
        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            const FieldValidator* field = validators.value(it.key());
            if (!field) {
                TESK_LOG(Log::DUMP, 957, workflowOptionLogCategory(), QStringLiteral("No validator for option"),
                    Log::createLogParameter(QStringLiteral("option"), it.key()));
                return false;
            }
            const bool accepted = field->validate(it.value());
            TESK_LOG(Log::DUMP, 958, workflowOptionLogCategory(), QStringLiteral("Option validated"),
                Log::createLogParameter(QStringLiteral("option"), it.key()),
                Log::createLogParameter(
                    QStringLiteral("result"), accepted ? QStringLiteral("true") : QStringLiteral("false")));
            if (!accepted) {
                if (error)
                    *error = it.key();
                result = false;
            }
        }
        return result;
    }

    // Takes the field validator over; it replaces an earlier one under the
    // same id. The earlier one is kept until this validator goes: fields of
    // a replaced object list may still be waiting to be added to it.
    void store(const QString& fullId, FieldValidator* field)
    {
        if (FieldValidator* earlier = validators.value(fullId))
            replaced.emplace_back(earlier);
        validators.insert(fullId, field);
    }

    QMap<QString, FieldValidator*> validators;
    std::vector<std::unique_ptr<FieldValidator>> replaced;
};

class LambdaFieldValidator : public FieldValidator
{
public:
    explicit LambdaFieldValidator(std::function<bool(const QJsonValue&)> check)
        : check(std::move(check))
    {
    }

    bool validate(const QJsonValue& value) const override { return check(value); }

    const std::function<bool(const QJsonValue&)> check;
};

class ListFieldValidator : public FieldValidator
{
public:
    explicit ListFieldValidator(FieldValidator* inner)
        : inner(inner)
    {
    }

    bool validate(const QJsonValue& value) const override
    {
        if (!value.isArray())
            return false;
        const QJsonArray elements = value.toArray();
        for (const QJsonValue& element : elements) {
            if (!inner->validate(element))
                return false;
        }
        return true;
    }

    const std::unique_ptr<FieldValidator> inner;
};

class OptionFieldValidator : public FieldValidator
{
public:
    explicit OptionFieldValidator(WorkflowOptionValidator::Validator* nested)
        : nested(nested)
    {
    }

    bool validate(const QJsonValue& value) const override
    {
        return value.isObject() && nested->validate(value.toObject(), nullptr, false);
    }

    const std::unique_ptr<WorkflowOptionValidator::Validator> nested;
};

struct ProcessInfo
{
    QJsonObject option;
    bool inRepeater;
};

struct ParseInfo
{
    QJsonObject option;
    OptionValidator* target;
    QStringList path;
};

FieldValidator* stringValidator(const QJsonObject& option)
{
    const QJsonValue validator = option.value(VALIDATOR_KEY);
    const QString pattern = validator.isString() ? validator.toString() : QStringLiteral(".*");
    TESK_LOG(Log::DUMP, 963, workflowOptionLogCategory(), QStringLiteral("Using regexp"),
        Log::createLogParameter(QStringLiteral("validatorString"), pattern));
    const QRegularExpression expression(pattern);
    return new LambdaFieldValidator([expression](const QJsonValue& value) {
        return value.isString() && expression.match(value.toString()).hasMatch();
    });
}

FieldValidator* selectValidator(const QJsonObject& option)
{
    const QJsonValue values = option.value(VALUES_KEY);
    const QJsonArray choices = values.isArray() ? values.toArray() : QJsonArray();
    TESK_LOG(Log::DUMP, 964, workflowOptionLogCategory(), QStringLiteral("Available options"),
        Log::createLogParameter(QStringLiteral("array"), choices));
    return new LambdaFieldValidator([choices](const QJsonValue& value) { return choices.contains(value); });
}

void parseOptions(const QJsonObject& definition)
{
    if (!definition.contains(WF_OPTIONS_KEY))
        return;
    const QJsonArray topLevel = getJsonList(definition, WF_OPTIONS_KEY);

    std::deque<ProcessInfo> queue;
    for (const QJsonValue& element : topLevel) {
        const QJsonObject option = element.toObject();
        queue.push_back({option, false});
        const QString type = getJsonString(option, TYPE_KEY);
        if (type != GROUP_TYPE)
            throw Exception(
                QStringLiteral("Top level workflow options must be 'group', type given is '%1'").arg(type), 0);
    }

    while (!queue.empty()) {
        ProcessInfo item = std::move(queue.front());
        queue.pop_front();
        const QJsonObject& option = item.option;

        const QString type = getJsonString(option, TYPE_KEY);
        if (!ALLOWED_TYPES.contains(type))
            throw Exception(QStringLiteral("Invalid workflow option type '%1'").arg(type), 0);
        if (getJsonString(option, ID_KEY).isEmpty())
            throw Exception(QStringLiteral("Empty workflow option id"), 0);

        if (type == REPEATER_TYPE)
            item.inRepeater = true;
        else
            getJsonString(option, DISPLAY_NAME_KEY);

        if (typesWithValidator().contains(type) && option.contains(VALIDATOR_KEY)) {
            const QString pattern = option.value(VALIDATOR_KEY).toString();
            if (!QRegularExpression(pattern).isValid())
                throw Exception(
                    QStringLiteral("Invalid regexp provided for workflow option, regexp: '%1'").arg(pattern), 0);
        }

        if (TYPE_WITH_FIELDS.contains(type)) {
            const QJsonArray fields = getJsonList(option, FIELDS_KEY);
            for (const QJsonValue& field : fields)
                queue.push_back({field.toObject(), item.inRepeater});
        }

        // A repeater's rows are filled by the user, so its selects may start empty.
        if (typesWithValues().contains(type) && !item.inRepeater && getJsonList(option, VALUES_KEY).isEmpty())
            throw Exception(QStringLiteral("Empty values provided for select workflow option"), 0);
    }
}

WorkflowOptionValidator::Validator* createOptionValidator(const QJsonArray& options)
{
    TESK_LOG(Log::DEBUG, 959, workflowOptionLogCategory(), QStringLiteral("Creating validator for workflow options"));
    if (options.isEmpty()) {
        TESK_LOG(Log::DEBUG, 960, workflowOptionLogCategory(), QStringLiteral("No workflow option is available"));
        return nullptr;
    }

    auto root = std::make_unique<OptionValidator>();
    TESK_LOG(Log::DUMP, 961, workflowOptionLogCategory(), QStringLiteral("Main validator"),
        Log::createLogParameter(QStringLiteral("validator"), static_cast<const void*>(root.get())));

    std::deque<ParseInfo> queue;
    for (const QJsonValue& element : options)
        queue.push_back({element.toObject(), root.get(), {}});

    while (!queue.empty()) {
        const ParseInfo item = std::move(queue.front());
        queue.pop_front();

        const QString type = getJsonString(item.option, TYPE_KEY);
        const QString id = getJsonString(item.option, ID_KEY);
        const QString fullId = QStringList(item.path + QStringList{id}).join(u'.');
        TESK_LOG(Log::DUMP, 962, workflowOptionLogCategory(), QStringLiteral("Processing field"),
            Log::createLogParameter(QStringLiteral("realId"), fullId),
            Log::createLogParameter(QStringLiteral("type"), type),
            Log::createLogParameter(QStringLiteral("info.validator"), static_cast<const void*>(item.target)));

        std::unique_ptr<FieldValidator> field;
        if (type == BOOL_TYPE || type == FEATURE_TYPE) {
            field = std::make_unique<LambdaFieldValidator>([](const QJsonValue& value) { return value.isBool(); });
        } else if (type == NUMBER_TYPE) {
            field = std::make_unique<LambdaFieldValidator>([](const QJsonValue& value) { return value.isDouble(); });
        } else if (type == REGEX_TYPE) {
            field = std::make_unique<LambdaFieldValidator>([](const QJsonValue& value) {
                return value.isString() && QRegularExpression(value.toString()).isValid();
            });
        } else if (type == STRING_TYPE) {
            field.reset(stringValidator(item.option));
        } else if (type == STRING_LIST_TYPE) {
            field = std::make_unique<ListFieldValidator>(stringValidator(item.option));
        } else if (type == SELECT_TYPE) {
            field.reset(selectValidator(item.option));
        } else if (type == SELECT_LIST_TYPE) {
            field = std::make_unique<ListFieldValidator>(selectValidator(item.option));
        } else if (type == OBJECT_LIST_TYPE) {
            auto* nested = new OptionValidator;
            field = std::make_unique<ListFieldValidator>(new OptionFieldValidator(nested));
            TESK_LOG(Log::DUMP, 965, workflowOptionLogCategory(), QStringLiteral("Validator created for field"),
                Log::createLogParameter(QStringLiteral("objectValidator"), static_cast<const void*>(nested)));
            // Inside one list entry the ids start afresh.
            const QJsonArray fields = getJsonList(item.option, FIELDS_KEY);
            for (const QJsonValue& element : fields)
                queue.push_back({element.toObject(), nested, {}});
        }

        // An object list's fields describe its entries only: under the
        // list's own path they would be options no form holds, and a
        // complete set of values could never be checked with requireAll.
        if (TYPE_WITH_FIELDS.contains(type) && type != OBJECT_LIST_TYPE) {
            const QJsonArray fields = getJsonList(item.option, FIELDS_KEY);
            for (const QJsonValue& element : fields)
                queue.push_back({element.toObject(), item.target, item.path + QStringList{id}});
        }

        if (field)
            item.target->store(fullId, field.release());
    }
    return root.release();
}

} // namespace
} // namespace wfoption

WorkflowOptionValidator::FieldValidator::~FieldValidator() = default;

WorkflowOptionValidator::Validator::~Validator() = default;

void WorkflowOptionValidator::parseWorkflowOption(const QJsonObject& definition)
{
    wfoption::parseOptions(definition);
}

bool WorkflowOptionValidator::typeMustHaveFields(const QString& type)
{
    return wfoption::TYPE_WITH_FIELDS.contains(type);
}

WorkflowOptionValidator::Validator* WorkflowOptionValidator::createValidator(const QJsonArray& options)
{
    return wfoption::createOptionValidator(options);
}

} // namespace tesk::rest
