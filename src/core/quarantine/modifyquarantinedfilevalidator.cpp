#include "core/quarantine/modifyquarantinedfilevalidator.h"

#include "core/quarantine/quarantinechangeblocks.h"
#include "rest/settingvalue.h"

namespace tesk::core {

namespace modifyquarantinedfile {

constexpr qsizetype MAX_COMMENT_LENGTH = 256;

const rest::EntityValidator::Rule COMMENT_VALIDATOR = [](const QVariant& value, QString& error) {
    // A list, an object or a null has no text form: taken as "" it would
    // erase the stored comment and report success.
    if (rest::isTextLike(value) && value.toString().size() <= MAX_COMMENT_LENGTH)
        return true;
    error = QStringLiteral("INVALID");
    return false;
};

} // namespace modifyquarantinedfile

ModifyQuarantinedFileValidator::ModifyQuarantinedFileValidator()
    : EntityValidator(QStringLiteral("ModifyQuarantinedFileValidator"))
{
    addRule(QUARANTINE_COMMENT_KEY, false, modifyquarantinedfile::COMMENT_VALIDATOR);
    addRule(QUARANTINE_PINNED_KEY, false, BOOL);
}

} // namespace tesk::core
