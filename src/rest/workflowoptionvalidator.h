#pragma once

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

namespace tesk::rest {

// The user-settable options a workflow definition declares under
// "wf_options": checks their descriptions and builds checkers of option
// values from them. Every function may be called from any thread.
class WorkflowOptionValidator
{
public:
    WorkflowOptionValidator() = delete;

    // Checks one value of one option.
    class FieldValidator
    {
    public:
        virtual ~FieldValidator();
        virtual bool validate(const QJsonValue& value) const = 0;
    };

    // Checks an object of option values keyed by the options' full ids
    // (the ids from the top-level option down, joined with ".").
    class Validator
    {
    public:
        virtual ~Validator();
        // True when every key has an option and its value is accepted. On a
        // refused value, *error (when given) receives that key (the last one
        // refused). With requireAll, every described option must be present.
        virtual bool validate(const QJsonObject& values, QString* error, bool requireAll) const = 0;
    };

    // Throws tesk::Exception (code 0) naming the first malformed option
    // description of the definition's "wf_options"; without that key it
    // does nothing.
    static void parseWorkflowOption(const QJsonObject& definition);
    // True for the container types whose description carries "fields".
    static bool typeMustHaveFields(const QString& type);
    // A new checker of values for the option descriptions, owned by the
    // caller; null for an empty array. Throws tesk::Exception when a
    // description lacks "type" or "id", or a container its "fields".
    static Validator* createValidator(const QJsonArray& options);
};

} // namespace tesk::rest
