/*
 * Joins a record's parameters in list order, such as ", a='1', b='2'".
 */
#include "common/foundation/log/loginfo.h"

namespace Log {

QString LogInfo::getArg() const
{
    QString text;
    for (const LogParameter& parameter : parameters)
        parameter.appendTo(text);
    return text;
}

} // namespace Log
