#pragma once

#include "rest/entityerror.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>

namespace tesk::rest {

// Checks the REST body of an entity field by field before a feature stores
// it. Derived validators fill the field rules in their constructors; a check
// changes nothing, so one validator may serve any number of bodies on any
// thread. Validators are held by value: there is no virtual destructor, so
// deleting through a base pointer is refused at compile time.
class EntityValidator
{
public:
    // Accepts or refuses one value. On refusal it returns false and may write
    // an error text; a text written with true counts as a refusal too.
    class Rule : public std::function<bool(const QVariant& value, QString& error)>
    {
    public:
        using std::function<bool(const QVariant&, QString&)>::function;
    };

    // One field rule: a required key absent from new data is "MISSING".
    struct EntityInfo
    {
        QString key;
        bool required;
        Rule rule;
    };

    explicit EntityValidator(const QString& typeName);

    // The first failing field's error for a new entity, empty when valid.
    // A key without a rule gives "INTERNAL" before any rule runs.
    virtual QString validateNew(const QVariantMap& body) const;
    // The same for a change: absent keys are no error, and a rule's own
    // "MISSING" is dropped.
    virtual QString validateModification(const QVariantMap& body) const;
    // True when every key of the body has a field rule; logs the others.
    virtual bool checkForNonAllowedKeys(const QVariantMap& body) const;

    // The error of one field rule on the body; empty when it passes.
    QString validateEntity(const QVariantMap& body, const EntityInfo& entry) const;

    static const Rule NON_EMPTY_STRING;
    static const Rule STRING;
    static const Rule VALID_ENTITY_ID;
    static const Rule STRING_LIST;
    static const Rule NON_EMPTY_JSON_OBJECT;
    static const Rule JSON_OBJECT;
    static const Rule BOOL;
    static const Rule EMAIL;
    static const Rule APIKEY;
    static const Rule UINT;
    static const Rule LONGLONGINT;
    static const Rule URL;
    static const Rule IP;
    static const Rule TIMESTAMP;
    static const Rule NO_INVALID_CHARACTERS;
    static const Rule NON_EMPTY_LIST;
    static const Rule VALID_PASSWORD;
    static const Rule ROLES;

protected:
    ~EntityValidator() = default;
    EntityValidator(const EntityValidator&) = default;
    EntityValidator& operator=(const EntityValidator&) = default;

    // Appends a field rule; rules are checked in the order they were added.
    void addRule(const QString& key, bool required, const Rule& rule);

    QString typeName;
    QList<EntityInfo> entries;

private:
    QString validate(const QVariantMap& body, bool modification) const;
};

// A rule that runs a, and b only when a accepted; both write to the same
// error text.
EntityValidator::Rule operator&(const EntityValidator::Rule& a, const EntityValidator::Rule& b);

} // namespace tesk::rest
