#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks one item of an external-item list (the scanners' or the actions'),
// as the store adds or changes it: the keys "name" and "command" (required,
// convertible to text) and "id" (given when the item changes a stored one),
// nothing else ("Invalid key: <first other key>"); a name of at most 16
// ASCII characters that is not "id" (the holder of the lists keys each
// command by its item's name beside the item's "id"); neither name nor
// command used by another stored item; an "id" that a stored item has, as
// text, else tesk::RestException 400 with the list's not-found text.
//
// Reads the list through the store at every call and keeps nothing; any
// thread. The store is not owned and must outlive the validator.
class ExternalItemValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;

protected:
    ExternalItemValidator(ConfigDb* store, QString path, QString notFound);

private:
    ConfigDb* const m_store;
    const QString m_path;
    const QString m_notFound;
};

// The items of "/admin/config/external/scanners"; an unknown "id" is
// "External scanner is not found".
class ExternalScannersValidator : public ExternalItemValidator
{
public:
    explicit ExternalScannersValidator(ConfigDb* store);
};

// The items of "/admin/config/external/actions"; an unknown "id" is
// "External action is not found".
class ExternalActionsValidator : public ExternalItemValidator
{
public:
    explicit ExternalActionsValidator(ConfigDb* store);
};

} // namespace tesk::rest
