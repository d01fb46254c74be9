#include "core/quarantine/modifyquarantinedfilevalidator.h"

#include "core/quarantine/quarantinechangeblocks.h"
#include "rest/settingvalue.h"

namespace tesk::core {

namespace modifyquarantinedfile {

constexpr qsizetype MAX_COMMENT_LENGTH = 256;

const rest::EntityValidator::Rule COMMENT_VALIDATOR = [](const QVariant& value, QString& error) {
    // A list, an object or a null has no text form: taken as "" it would
    // erase the stored comment and report success. The database keeps no
    // U+0000 in a text.
    if (rest::isTextLike(value)) {
        const QString comment = value.toString();
        if (comment.size() <= MAX_COMMENT_LENGTH && !comment.contains(QChar::Null))
            return true;
    }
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
