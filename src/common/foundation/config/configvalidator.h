#pragma once

#include <QtCore/QList>
#include <QtCore/QSettings>
#include <QtCore/QString>

namespace tesk::config {

// Checks a settings file before its loader is built: every required key is
// present and no key is left that no list declares. Subclasses fill the three
// lists in their constructors. Used as a local object of its exact class.
class ConfigValidator
{
public:
    // Keeps a reference: the settings must outlive the validator.
    explicit ConfigValidator(const QSettings& settings);

    // Returns when the file is valid; throws the first failure found.
    virtual void validate();

protected:
    // Each takes the declared keys off the working list.
    void checkRequired(QList<QString>& keys) const;
    void checkOptional(QList<QString>& keys) const;
    void checkDeprecated(QList<QString>& keys) const;
    // Throws tesk::UnknownKeyException for undeclared keys; in an INI file
    // commented keys ("group/#name") are let through.
    void checkExtraKeys(const QList<QString>& keys) const;
    // Throws tesk::MissingKeyException unless the keys of the group are all
    // among the file's keys or none is.
    static void checkMutualKeys(const QList<QString>& allKeys, const QList<QString>& group);

    const QSettings& settings;
    QList<QString> requiredKeys;
    QList<QString> optionalKeys;
    QList<QString> deprecatedKeys;
};

} // namespace tesk::config
